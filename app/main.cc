// mqttbroker_qev: runs the Mosquitto broker on the camera and serves its control
// interface over FastCGI. Brings the system up in a fixed order, parks in the
// GLib main loop until SIGTERM or SIGINT, then stops the broker and exits 0.
#include <glib.h>

#include <mutex>

#include "app/daemon.h"
#include "app/globals.h"
#include "broker/broker_manager.h"
#include "util/log.h"
#include "util/system_stats.h"
#include "web/web_control.h"

int main() {
  debugLevel = 1;
  openDiagLog();

  AXParameter* parameters = readSerialNumber();

  {
    std::lock_guard<std::mutex> lock(brokerManager.mutex);
    brokerManager.loadConfig();
  }

  GMainLoop* mainLoop = g_main_loop_new(nullptr, FALSE);
  installTerminationHandlers(mainLoop);
  DIAG_LOG(kLogTrace, "Set sigterm, sigint handler");
  DIAG_LOG(kLogEvent, "Start program PID: %d\n", currentTaskId());

  systemStats.readMemInfo();
  webControl.startThread();
  {
    std::lock_guard<std::mutex> lock(brokerManager.mutex);
    brokerManager.startBroker();
  }

  g_main_loop_run(mainLoop);

  g_main_loop_unref(mainLoop);
  ax_parameter_free(parameters);
  DIAG_LOG(kLogEvent, "Exit request");
  {
    std::lock_guard<std::mutex> lock(brokerManager.mutex);
    brokerManager.runner.stop();
  }
  DIAG_LOG(kLogEvent, "Thread cancel");
  DIAG_LOG(kLogEvent, "Application was stopped.");
  return 0;
}
