// XML element text for the control interface's answers: "<name>content</name>"
// with no whitespace. Pure functions; any thread.
#ifndef QEV_UTIL_XML_H_
#define QEV_UTIL_XML_H_

#include <cstdint>
#include <string>
#include <string_view>

// The content is copied as it stands; callers escape what came from outside.
std::string xmlIntElement(std::string_view name, int64_t value);
std::string xmlTextElement(std::string_view name, const std::string& text);
std::string xmlBoolElement(std::string_view name, bool value);
// The same elements appended to *out, without a temporary string.
void appendXmlTextElement(std::string* out, std::string_view name, const std::string& text);
void appendXmlIntElement(std::string* out, std::string_view name, int64_t value);
void appendXmlBoolElement(std::string* out, std::string_view name, bool value);
// "true" or "false".
const char* boolText(bool value);

// "&", "<" and ">" as entities, and whatever XML 1.0 does not allow (a byte
// that is not UTF-8, a control character other than tab, line feed and
// carriage return, U+FFFE, U+FFFF) as U+FFFD, so any text from outside (a
// file, the broker's output) keeps the answer well-formed; every other byte
// unchanged.
std::string escapeXmlText(const std::string& text);

#endif  // QEV_UTIL_XML_H_
