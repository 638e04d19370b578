// The broker's configuration file (localdata/mosquitto.conf) in both
// directions: the settings it holds (`BrokerSettings`), the text saveConfig
// writes, and the reading back at start-up of the header's two debug levels and
// the directives. The file is this daemon's: the broker only reads it.
//
// Threads: pure functions of their arguments, except that reading sets the
// process-wide debug level; the manager calls them under its lock.
#ifndef QEV_BROKER_CONFIG_FILE_H_
#define QEV_BROKER_CONFIG_FILE_H_

#include <time.h>

#include <cstdint>
#include <string>

#include "broker/bridge.h"

// The broker settings the file holds (defaults as shipped).
struct BrokerSettings {
  int32_t listener = 1883;
  int32_t maxPacketSize = 5000;
  int32_t memoryLimit = 25000000;
  int32_t maxConnections = 100;
  bool perListenerSettings = false;
  bool allowAnonymous = false;
  // Selects the broker's log_type line (1..5; any other value: none).
  int32_t brokerDebugLevel = 4;
  // Written after the closing separator, only when it differs from the defaults.
  BridgeSettings bridge;
};

// What the file's comment header records besides the settings.
struct ConfigFileHeader {
  std::string serialNumber;
  int32_t debugLevel = 1;  // the daemon's own level, read back at the next start
  time_t modified = 0;
  // The uploaded CA certificate the bridge's lines point to.
  std::string bridgeCaPath = "localdata/bridge_ca.pem";
};

// --- Writing ------------------------------------------------------------------

// The whole file: the comment header, then one directive per setting with the
// password file at `usersPath`, then the bridge's block (bridge.h).
std::string configFileText(const BrokerSettings& settings, const std::string& usersPath,
                           const ConfigFileHeader& header);

// Replaces `path` with configFileText(...), mode 0600 when the bridge's remote
// password is in it, otherwise defaultFileMode(). False when anything fails: the old
// file stays as it was, "Can't write config file" and the reason are logged.
bool saveConfigFile(const std::string& path, const BrokerSettings& settings,
                    const std::string& usersPath, const ConfigFileHeader& header);

// --- Reading back -------------------------------------------------------------

// Reads the file line by line into *settings and the process-wide debug level
// (each change is logged as it is read, so the lines after a level follow it).
// A missing file reads as empty. False when a header number does not fit a
// signed 32-bit integer: reading stopped at that line.
bool loadConfigFile(const std::string& path, BrokerSettings* settings);

// The parts loadConfigFile applies to each line.
// "# DEBUG_LEVEL = n" / "# MOSQUITTO_DEBUG_LEVEL = n" anywhere in the line, n from
// 0 to 5 (larger values are ignored). Throw std::out_of_range when n exceeds int32.
void parseDebugLevel(const std::string& line);
void parseBrokerDebugLevel(const std::string& line, BrokerSettings* settings);
// A "<directive> <value>" line as configFileText writes it (listener may carry a
// bind address): listener, max_packet_size, memory_limit, max_connections as
// int32, per_listener_settings and allow_anonymous as true/false. Stored as it
// stands, without the setters' ranges; other lines and values are ignored.
void parseDirective(const std::string& line, BrokerSettings* settings);

#endif  // QEV_BROKER_CONFIG_FILE_H_
