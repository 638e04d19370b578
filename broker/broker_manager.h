// BrokerManager: the one object through which the daemon manages the Mosquitto
// broker: its settings and configuration file, the user (password) file and its
// accounts, the broker process, and the download and upload of both files.
//
// Threads: the main thread uses it during start-up and shutdown, the FastCGI
// thread for every web action. Callers serialise their use with `mutex`: whoever
// calls an operation holds it for the operation's duration (the web thread for a
// whole action, the main thread around each start-up and shutdown step). The two
// flags are atomics so the status can be read without the lock. The broker runner
// has its own lock (see broker_runner.h).
#ifndef QEV_BROKER_BROKER_MANAGER_H_
#define QEV_BROKER_BROKER_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "broker/broker_runner.h"

class BrokerManager {
 public:
  BrokerManager();
  BrokerManager(const BrokerManager&) = delete;
  BrokerManager& operator=(const BrokerManager&) = delete;

  // --- Settings and configuration file -------------------------------------

  // Writes configPath atomically (temporary file, fsync, rename). Returns false,
  // logs "Can't write config file" and leaves the old file and saveRequired as
  // they were when anything fails. On success clears saveRequired.
  bool saveConfig();
  // The settings as XML elements without a wrapper (getConfigXML).
  std::string buildConfigXml() const;

  // Numeric setters: true when the stored value changed (both flags raised);
  // false for an unchanged value, or a rejected one (the fallback is stored).
  bool setListener(int32_t value);
  bool setMaxPacketSize(int32_t value);
  bool setMemoryLimit(int32_t value);
  bool setMaxConnections(int32_t value);
  // Raises saveRequired always; true and stored for 0 or 1, false otherwise.
  bool setPerListenerSettings(int32_t value);
  // Stores the flag, raises both flags, returns the flag.
  bool setAllowAnonymous(bool value);

  // --- Start-up --------------------------------------------------------------

  // Creates missing files (configuration, user file with the default account)
  // and reads back the two debug levels from the configuration header and the
  // settings from its directives. False when a header number does not fit a
  // signed 32-bit integer (reading stopped there).
  bool loadConfig();
  bool configFileExists() const;
  // Apply one configuration line's "# DEBUG_LEVEL = n" / "# MOSQUITTO_DEBUG_LEVEL = n"
  // header. Throw std::out_of_range when the number exceeds int32.
  void parseDebugLevel(const std::string& line);
  void parseBrokerDebugLevel(const std::string& line);
  // Takes a setting from a "<directive> <value>" line written by saveConfig
  // (listener, which may carry a bind address, max_packet_size, memory_limit,
  // max_connections: int32;
  // per_listener_settings, allow_anonymous: true/false). Stored as it stands,
  // without the setters' ranges or flags; other lines and values are ignored.
  void parseDirective(const std::string& line);

  // --- Broker supervision ----------------------------------------------------

  // Ensures the configuration file and the user file's mode, then starts the
  // runner. False when a runner is already running (restartRequired untouched)
  // or the runner thread could not be created. Clears restartRequired whenever
  // it tries to create a runner.
  bool startBroker();
  // Stops the runner and the broker (SIGTERM, 5 s, SIGKILL; reaped and joined).
  // False when no runner was running.
  bool stopBroker();
  // True while a runner was started and not stopped since.
  bool isBrokerRunning();

  // --- Accounts --------------------------------------------------------------

  // "name:password" values; "Ok" or "Error". Refused ("Error", tool not run):
  // no ":" in the value, or a NUL byte anywhere. Success raises restartRequired.
  std::string addUser(const std::string& value);
  std::string passwordUser(const std::string& value);
  // The whole value is the name; "Ok" or "Error".
  std::string deleteUser(const std::string& value);
  // "<user><username>..</username><password>..</password></user>" per line of the
  // user file ("&", "<", ">" escaped); empty when the file is missing; "Failed"
  // when listing threw.
  std::string listUsers() const;
  // Forces the user file's permission bits to 0700; outcome only logged.
  void checkUsersPermission();

  // --- File transfer ---------------------------------------------------------

  // Download text: the file's lines each followed by "\r\n".
  // readConfigFile: "Empty config filename" when unreadable, "Error" on exception.
  std::string readConfigFile() const;
  // readUsersFile: empty text when unreadable or on exception.
  std::string readUsersFile() const;
  // Replace the file atomically with the text. True on success (restartRequired
  // raised); false on failure: old file byte-identical, flag unchanged, logged.
  bool writeConfigFile(const std::string& text);
  bool writeUsersFile(const std::string& text);

  // --- Data (defaults as shipped) -------------------------------------------

  std::string configPath = "localdata/mosquitto.conf";
  std::string usersPath = "localdata/users.txt";
  bool allowAnonymous = false;
  int32_t listener = 1883;
  int32_t maxPacketSize = 5000;
  int32_t memoryLimit = 25000000;
  int32_t maxConnections = 100;
  bool perListenerSettings = false;
  std::string passwdTool = "mosquitto_passwd";
  std::string optBatch = "-b";
  std::string optDelete = "-D";
  std::string optUpgrade = "-U";
  std::atomic<bool> restartRequired{false};
  std::atomic<bool> saveRequired{false};
  int32_t brokerDebugLevel = 4;

  // The broker command: program (searched on PATH) and its arguments. Not built
  // from configPath; tests point it elsewhere.
  std::vector<std::string> brokerCommand = {"mosquitto", "-c", "localdata/mosquitto.conf"};

  // Serialises operations between the main thread and the web thread (see top).
  std::mutex mutex;

  BrokerRunner runner;
};

// True when the file can be opened for reading.
bool fileExists(const std::string& path);

// `length` characters drawn uniformly from a-z, A-Z, 0-9 and "!@#$%^&*()";
// empty for length <= 0.
std::string generatePassword(int length);

// XML element helpers: "<name>content</name>", no whitespace, no escaping.
std::string xmlIntElement(const std::string& name, int64_t value);
std::string xmlTextElement(const std::string& name, const std::string& text);
std::string xmlBoolElement(const std::string& name, bool value);
const char* boolText(bool value);

// "name:******" for an account value, so no password reaches the log.
std::string redactAccountValue(const std::string& value);

#endif  // QEV_BROKER_BROKER_MANAGER_H_
