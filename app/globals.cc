// Construction of the process-wide objects, in the order the daemon relies on:
// the serial number, the FastCGI library (WebControl), the start-up statistics,
// then the broker manager. Deliberately leaked (see globals.h).
#include "app/globals.h"

#include "broker/broker_manager.h"
#include "util/system_stats.h"
#include "web/web_control.h"

std::string& serialNumber = *new std::string;
WebControl& webControl = *new WebControl;
SystemStats& systemStats = *new SystemStats;
BrokerManager& brokerManager = *new BrokerManager;
