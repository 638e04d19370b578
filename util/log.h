// The daemon's diagnostic log: every message goes to syslog at LOG_INFO and then
// to standard output, and only when the process-wide debug level is above the
// message's threshold. Any thread may log.
#ifndef QEV_UTIL_LOG_H_
#define QEV_UTIL_LOG_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

// The program's own verbosity. 0 until main starts, then 1, then the value kept
// in the configuration file's header; the web interface may change it at any time.
extern std::atomic<int32_t> debugLevel;

// Source name used in the "%s/%s: " location prefix of some messages.
inline constexpr const char kLogSource[] = "qev_mosquitto";

// Thresholds: a message is emitted when debugLevel > threshold.
inline constexpr int kLogFailure = 0;  // failures and refusals (level 1 and above)
inline constexpr int kLogEvent = 1;    // notable events (level 2 and above)
inline constexpr int kLogTrace = 4;    // tracing (level 5 and above)

// Emits the message unconditionally: syslog(LOG_INFO, ...) then printf + "\n".
void diagLogEmit(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Opens syslog as "mqttbroker_qev" with LOG_PID, facility LOG_USER. Called once
// at start; never closed.
void openDiagLog();

// Tests observe log lines through this hook: when set, every emitted message is
// also handed to it, formatted, without the trailing "\n" that stdout gets.
void setLogObserver(std::function<void(const std::string&)> observer);

// The text with every control character written as an escape (backslash-n,
// backslash-r, backslash-t, backslash-xNN), so a value from a request can never
// start a log line of its own. Printable text, UTF-8 included, passes unchanged.
std::string escapeForLog(const std::string& text);

#define DIAG_LOG(threshold, ...)                   \
  do {                                             \
    if (debugLevel.load() > (threshold)) {         \
      diagLogEmit(__VA_ARGS__);                    \
    }                                              \
  } while (0)

#endif  // QEV_UTIL_LOG_H_
