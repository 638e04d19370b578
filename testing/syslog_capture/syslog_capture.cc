// LD_PRELOAD library for daemon tests: there is no syslog daemon on a build
// machine, so the syslog calls of the process under test are appended to the
// file named by QEV_SYSLOG_CAPTURE instead, one "<level>|<message>" line per
// message (openlog as "openlog|<ident>|<option>|<facility>"). Any thread; one
// write(2) per line on an O_APPEND descriptor, so lines never interleave.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void appendLine(const char* line, size_t length) {
  const char* path = getenv("QEV_SYSLOG_CAPTURE");
  if (path == nullptr || *path == '\0') return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = write(fd, line, length);
  (void)written;
  close(fd);
}

void capture(int priority, const char* format, va_list args) {
  char line[8192];
  int prefix = snprintf(line, sizeof line, "%d|", LOG_PRI(priority));
  // Room for the "\n" is kept back; a longer message is cut.
  int body = vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix) - 1, format, args);
  size_t length = static_cast<size_t>(prefix);
  if (body > 0) length += std::min(static_cast<size_t>(body), sizeof line - length - 2);
  line[length++] = '\n';
  appendLine(line, length);
}

}  // namespace

extern "C" {

void openlog(const char* ident, int option, int facility) {
  char line[512];
  int length = snprintf(line, sizeof line, "openlog|%s|%d|%d\n", ident ? ident : "", option,
                        facility);
  if (length > 0) appendLine(line, std::min(static_cast<size_t>(length), sizeof line - 1));
}

void closelog(void) {}

void vsyslog(int priority, const char* format, va_list args) { capture(priority, format, args); }

void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  capture(priority, format, args);
  va_end(args);
}

// The fortified variants that glibc's headers redirect to under _FORTIFY_SOURCE.
void __vsyslog_chk(int priority, int /*flag*/, const char* format, va_list args) {
  capture(priority, format, args);
}

void __syslog_chk(int priority, int /*flag*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  capture(priority, format, args);
  va_end(args);
}

}  // extern "C"
