// Start-up and shutdown helpers (see daemon.h). Main thread only.
#include "app/daemon.h"

#include <glib-unix.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <string>

#include "app/globals.h"
#include "util/log.h"

void exitWithError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsyslog(LOG_ERR, format, args);
  va_end(args);
  exit(1);
}

AXParameter* readSerialNumber() {
  GError* error = nullptr;
  AXParameter* handle = ax_parameter_new("mqttbroker_qev", &error);
  // The library can fail without setting error, so a fixed message is logged in that case rather
  // than dereferencing null.
  if (handle == nullptr) exitWithError("%s", error ? error->message : "ax_parameter_new failed");

  gchar* value = nullptr;
  if (!ax_parameter_get(handle, "Properties.System.SerialNumber", &value, &error)) {
    exitWithError("%s", error ? error->message : "ax_parameter_get failed");
  }
  // A successful read can still leave value null; serialNumber then becomes empty. g_free accepts
  // null.
  serialNumber = value ? value : "";
  g_free(value);
  return handle;
}

bool readStrictOrigin(AXParameter* parameters) {
  GError* error = nullptr;
  gchar* value = nullptr;
  // Not set is the default: off.
  if (!ax_parameter_get(parameters, "StrictOrigin", &value, &error)) {
    // Any failed read, including an unset parameter, means off. The error is cleared so it is not
    // leaked.
    g_clear_error(&error);
    return false;
  }
  const std::string text = value ? value : "";
  g_free(value);
  // Matching is exact and case-sensitive, so "Yes" or " yes" fall through to the warning below and
  // return false.
  if (text == "yes" || text == "true" || text == "1") return true;
  // An empty value returns false silently, the same as unset.
  if (text != "no" && text != "false" && text != "0" && !text.empty()) {
    DIAG_LOG(kLogFailure, "StrictOrigin=%s is neither yes nor no: strict origin checks stay off",
             escapeForLog(text).c_str());
  }
  return false;
}

namespace {

gboolean onTerminate(gpointer loop) {
  DIAG_LOG(kLogTrace, "Quit main loop");
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  // G_SOURCE_CONTINUE keeps the source installed, so each later signal reaches this handler again.
  return G_SOURCE_CONTINUE;
}

}  // namespace

void installTerminationHandlers(GMainLoop* loop) {
  g_unix_signal_add(SIGTERM, onTerminate, loop);
  g_unix_signal_add(SIGINT, onTerminate, loop);
}

// The main thread's id equals the process id, which main logs as the PID.
int currentTaskId() { return static_cast<int>(syscall(SYS_gettid)); }
