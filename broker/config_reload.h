// What a running broker makes of its configuration file when it reloads it
// (SIGHUP): whether every change between the text it started on and the text
// now is one it takes live, according to the settings table's reload column
// and the facts of the lines outside the table (kLogTypeReloads, the TLS and
// bridge blocks). Pure functions of their arguments; any thread.
#ifndef QEV_BROKER_CONFIG_RELOAD_H_
#define QEV_BROKER_CONFIG_RELOAD_H_

#include <string>

enum class ReloadVerdict {
  kSame,            // the same directives: nothing for the broker to take
  kReload,          // only directives a reload takes differ
  kRestartQuietly,  // directives of rows that show no restart notice differ, nothing else
  kRestart,         // a directive the broker takes only when it starts differs
};

// Compares the directives of the two texts: comment and empty lines do not
// count (the broker skips them, and a save rewrites the header's time), nor
// does white space at a line's end. Lines whose order alone changed count as
// a restart. *line (when given) gets the first line behind a restart verdict.
ReloadVerdict reloadVerdict(const std::string& started, const std::string& now,
                            std::string* line = nullptr);

// A line of a row that shows no restart notice and that a reload does not
// take (per_listener_settings) differs: a broker reloaded on `now` would
// refuse every client, so no reload may be sent, for accounts neither.
bool reloadBreaks(const std::string& running, const std::string& now);

// The directive (a line's first word) is taken by a reload: a settings row
// whose reload column says so, the lines that come with persistence, and
// log_type.
bool directiveReloads(const std::string& directive);

#endif  // QEV_BROKER_CONFIG_RELOAD_H_
