// mqttbroker_qev: runs the Mosquitto broker on the camera and serves its control
// interface over FastCGI. Brings the system up in a fixed order, parks in the
// GLib main loop until SIGTERM or SIGINT, then stops the broker and exits 0.
#include <glib.h>
#include <malloc.h>

#include "app/daemon.h"
#include "app/globals.h"
#include "broker/broker_manager.h"
#include "util/log.h"
#include "util/system_stats.h"
#include "web/web_control.h"

int main() {
  // One malloc arena for all threads: the web thread allocates little and one
  // request at a time, and an arena per thread costs its own heap pages.
  mallopt(M_ARENA_MAX, 1);
  debugLevel = 1;
  openDiagLog();

  AXParameter* parameters = readSerialNumber();
  brokerManager.setSerialNumber(serialNumber);
  const bool strictOrigin = readStrictOrigin(parameters);
  brokerManager.loadConfig();

  GMainLoop* mainLoop = g_main_loop_new(nullptr, FALSE);
  installTerminationHandlers(mainLoop);
  DIAG_LOG(kLogTrace, "Set sigterm, sigint handler");
  DIAG_LOG(kLogEvent, "Start program PID: %d\n", currentTaskId());

  systemStats.readMemInfo();
  // Without its web thread the daemon still runs the broker; startThread logs why.
  webControl.startThread(brokerManager, strictOrigin);
  brokerManager.startBroker();

  g_main_loop_run(mainLoop);

  g_main_loop_unref(mainLoop);
  ax_parameter_free(parameters);
  DIAG_LOG(kLogEvent, "Exit request");
  brokerManager.shutdown();
  // Not a cancel (the web thread ends with the process): log readers match
  // this line as the end of the shutdown, so it stays as it is.
  DIAG_LOG(kLogEvent, "Thread cancel");
  DIAG_LOG(kLogEvent, "Application was stopped.");
  return 0;
}
