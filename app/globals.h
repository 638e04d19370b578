// The process-wide objects. They are constructed before main in this order and
// never destroyed: the FastCGI thread is not stopped at exit and may use them to
// the last moment. main names them (and readSerialNumber fills serialNumber);
// main hands the serial number to the manager and the manager to the FastCGI
// thread.
#ifndef QEV_APP_GLOBALS_H_
#define QEV_APP_GLOBALS_H_

#include <string>

class WebControl;
class SystemStats;
class BrokerManager;

// The device serial number, read once at start-up.
extern std::string& serialNumber;
extern WebControl& webControl;
extern SystemStats& systemStats;
extern BrokerManager& brokerManager;

#endif  // QEV_APP_GLOBALS_H_
