// Implementation of the diagnostic log (see log.h).
#include "util/log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "util/text.h"

std::atomic<int32_t> debugLevel{0};

namespace {

std::mutex observerMutex;
std::function<void(const std::string&)> logObserver;

}  // namespace

void openDiagLog() { openlog("mqttbroker_qev", LOG_PID, LOG_USER); }

void setLogObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(observerMutex);
  logObserver = std::move(observer);
}

void diagLogEmit(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list forStdout;
  va_copy(forStdout, args);
  va_list forObserver;
  va_copy(forObserver, args);
  vsyslog(LOG_INFO, format, args);
  // One locked write per message, so lines from different threads never interleave
  // and a reader on a pipe sees each line as soon as it is logged.
  flockfile(stdout);
  vfprintf(stdout, format, forStdout);
  fputc('\n', stdout);
  fflush(stdout);
  funlockfile(stdout);
  {
    std::lock_guard<std::mutex> lock(observerMutex);
    if (logObserver) {
      char buffer[4096];
      vsnprintf(buffer, sizeof buffer, format, forObserver);
      logObserver(buffer);
    }
  }
  va_end(forObserver);
  va_end(forStdout);
  va_end(args);
}

std::string escapeForLog(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (!isControlByte(c)) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}
