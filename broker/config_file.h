// The broker's configuration file (localdata/mosquitto.conf) in both
// directions: the settings it holds (`BrokerSettings`), the text saveConfig
// writes, and the reading back at start-up of the header's two debug levels and
// the directives. The broker only reads the file. The daemon owns some of its
// lines (daemonOwnedLines: the header and one line per setting, in the part
// before a second listener block); every other line (further directives, a
// listener's bind address, comments, further listener blocks) is the
// operator's, read past and kept byte for byte in its place by every save.
//
// Threads: the text functions depend only on their arguments; loadConfigFile
// and saveConfigFile (config_merge.h) read and write the file, and reading sets the
// process-wide debug level. The manager calls them under its lock.
#ifndef QEV_BROKER_CONFIG_FILE_H_
#define QEV_BROKER_CONFIG_FILE_H_

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "broker/bridge.h"
#include "broker/tls_listener.h"

// The broker settings the file holds (defaults as shipped). The fields before
// brokerDebugLevel are those of setting_table.h's rows, through which they are
// set, compared, written, read and shown.
struct BrokerSettings {
  int32_t listener = 1883;
  int32_t maxPacketSize = 5000;
  int32_t memoryLimit = 25000000;
  int32_t maxConnections = 100;
  bool perListenerSettings = false;
  bool allowAnonymous = false;
  // The broker keeps retained messages, queued messages and sessions (the
  // bridge's queue among them) in localdata/ across its restarts.
  bool persistence = true;
  // Selects the broker's log_type line (1..5; any other value: none); a
  // running broker takes a change when it reloads (kLogTypeReloads).
  int32_t brokerDebugLevel = 4;
  // Written after the closing separator, only when it differs from the defaults.
  BridgeSettings bridge;
  // Written after the daemon's own lines, before the bridge's block.
  TlsSettings tls;

  bool operator==(const BrokerSettings& other) const;
  bool operator!=(const BrokerSettings& other) const { return !(*this == other); }
};

// How often a persisting broker writes its store besides when it stops. Each
// write replaces the whole store file and syncs it, also when nothing changed,
// so the interval is a bound on both the flash writes and what a power cut can
// lose (see config_file.cc).
inline constexpr int32_t kAutosaveIntervalSeconds = 300;

// A running broker takes changed log_type lines when it reloads its file, in
// both directions (mosquitto 2.0.11, setting_table_test.cc).
inline constexpr bool kLogTypeReloads = true;

// The range each numeric setting accepts, from the web and from the file alike.
struct SettingRange {
  int32_t low;
  int32_t high;
  bool contains(int32_t value) const { return value >= low && value <= high; }
};
inline constexpr SettingRange kListenerRange{1025, 65534};
inline constexpr SettingRange kMaxPacketSizeRange{21, 65534};
inline constexpr SettingRange kMemoryLimitRange{0, 24999999};
inline constexpr SettingRange kMaxConnectionsRange{-1, 65534};

// What the file's comment header records besides the settings.
struct ConfigFileHeader {
  std::string serialNumber;
  int32_t debugLevel = 1;  // the daemon's own level, read back at the next start
  time_t modified = 0;
  // The uploaded CA certificate the bridge's lines point to.
  std::string bridgeCaPath = "localdata/bridge_ca.pem";
  // The permission file (access.h) the acl_file line names.
  std::string aclPath = "localdata/acl.txt";
  // The TLS listener's files, and whether they let its block be active.
  TlsPaths tlsPaths;
  bool tlsReady = false;
  // Where a persisting broker keeps its store: the configuration file's
  // directory, relative to the broker's working directory like that file.
  std::string storeLocation = "localdata/";
};

// --- Writing ------------------------------------------------------------------

// True for the keys of the header's lines ("serial", "modified", "debug_level",
// "broker_debug_level") among the daemon's lines.
bool isHeaderKey(const std::string& key);

// The key of the header line `line` is, "" for a line that starts like a
// level's line without being one, nullptr for any other line.
const char* headerLineKey(const std::string& line);

// One line the daemon writes itself: `key` tells which (its directive, or the
// header field), `text` is the whole line without its end.
struct DaemonLine {
  std::string key;
  std::string text;
  // When the old file lacks this line and has the line `after`, it goes right
  // behind that one (see mergeConfigText); empty: the general placement.
  std::string after = {};
};

// Every line the daemon writes, in file order: the header's four lines, then
// one directive per setting with the password file at `usersPath` and the
// permission file at header.aclPath right after it (no log_type line when the
// broker debug level selects none; the store's location and autosave interval
// only while persistence is on). Anything else the daemon
// comes to own in the file is added here, and only here.
std::vector<DaemonLine> daemonOwnedLines(const BrokerSettings& settings,
                                         const std::string& usersPath,
                                         const ConfigFileHeader& header);

// The whole file as the daemon writes it afresh: the header, a separator, the
// directives, a separator, then the TLS listener's block (tls_listener.h) and
// the bridge's block (bridge.h).
std::string configFileText(const BrokerSettings& settings, const std::string& usersPath,
                           const ConfigFileHeader& header);

// The mode of every write of the configuration file, whoever writes it (save,
// upload, rollback, first start): 0600 when the text holds a remote_password
// line, active or not (only the broker, running as this user, needs to read a
// password), otherwise defaultFileMode().
mode_t configFileMode(const std::string& text);

// The text with "acl_file <aclPath>" directly after the password_file line of
// the daemon's part, when that part has one and no acl_file line; otherwise
// the text as it is. For a file written before the permission file existed, so
// the broker enforces the permissions from the first start on.
std::string withAclFileLine(const std::string& text, const std::string& aclPath);

// --- Reading back -------------------------------------------------------------

// Reads the file line by line into *settings and the process-wide debug level
// (each change is logged as it is read, so the lines after a level follow it).
// Directives count only in the daemon's part (up to a second listener line).
// A missing file reads as empty; one that can't be read is logged and read as
// empty. False when a header number does not fit a signed 32-bit integer:
// reading stopped at that line.
bool loadConfigFile(const std::string& path, BrokerSettings* settings);

// The parts loadConfigFile applies to each line.
// "# DEBUG_LEVEL = n" / "# MOSQUITTO_DEBUG_LEVEL = n" anywhere in the line, n from
// 0 to 5 (larger values are ignored). Throw std::out_of_range when n exceeds int32.
void parseDebugLevel(const std::string& line);
void parseBrokerDebugLevel(const std::string& line, BrokerSettings* settings);
// A "<directive> <value>" line of a setting of setting_table.h as
// configFileText writes it (a row's lineArgument allows one more word, a bind
// address): numbers as int32, the flags as true/false. A number is taken when
// inside its row's range or equal to the built-in default (which the daemon
// writes itself, e.g. memory_limit 25000000); otherwise it is logged and not
// taken. Other lines and values are ignored.
void parseDirective(const std::string& line, BrokerSettings* settings);

// --- The broker's listeners ----------------------------------------------------

// One TCP listener of a configuration: its port and the address it binds
// (empty when the line names none).
struct BrokerListener {
  int port = 0;
  std::string address;
};

// The TCP listeners of a configuration text, in file order: every
// "listener <port> [<address>]" line, and a "port <port>" line with the
// "bind_address" of the file. Unix sockets (port 0) and lines without a valid
// port are left out.
std::vector<BrokerListener> brokerListeners(const std::string& configText);

#endif  // QEV_BROKER_CONFIG_FILE_H_
