// What the level-5 trace lines may show of a request: its URI, each pair's
// value and answer, without passwords. Account values (addUser, passUser) lose
// what follows ":", the bridge's password is hidden whole; keys the dispatcher
// does not know are treated alike when they look like one of these (a
// misspelt addUser carries a password just the same). Every text is escaped to
// one log line. Pure functions; the FastCGI thread calls them.
#ifndef QEV_WEB_TRACE_REDACTION_H_
#define QEV_WEB_TRACE_REDACTION_H_

#include <string>

// The value of the pair `key` as trace lines may show it.
std::string loggableValue(const std::string& key, const std::string& value);

// The answer to the pair as trace lines may show it: an unknown key's answer
// repeats the value, password included.
std::string loggableAnswer(const std::string& key, const std::string& value,
                           const std::string& answer);

// The request URI with the value of every pair redacted as loggableValue does.
std::string loggableUri(const std::string& uri);

#endif  // QEV_WEB_TRACE_REDACTION_H_
