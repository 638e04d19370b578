// Start-up and shutdown helpers of the daemon's main thread.
#ifndef QEV_APP_DAEMON_H_
#define QEV_APP_DAEMON_H_

#include <glib.h>

#include "axsdk/axparameter.h"

// Logs the message to syslog at LOG_ERR only (whatever the debug level) and
// ends the process with status 1. For start-up failures of the parameter library.
[[noreturn]] void exitWithError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Opens the parameter library and reads the serial number into serialNumber;
// exits through exitWithError when either fails. Returns the open handle.
AXParameter* readSerialNumber();

// The application parameter StrictOrigin ("yes" turns strict origin checks
// on; not set, "no" or anything else leaves them off, the last logged).
bool readStrictOrigin(AXParameter* parameters);

// Makes SIGTERM and SIGINT quit the loop, through GLib signal sources (safe:
// the handler work runs on the main thread, not in signal context).
void installTerminationHandlers(GMainLoop* loop);

// Kernel task id of the calling thread.
int currentTaskId();

#endif  // QEV_APP_DAEMON_H_
