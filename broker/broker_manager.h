// BrokerManager: the one object through which the daemon manages the Mosquitto
// broker. A thin front over the parts of broker/: it owns the settings, the two
// status flags, the broker runner and the lock, calls the configuration file
// (config_file.h), the accounts (accounts.h), the file transfer
// (file_transfer.h) and the runner (broker_runner.h), and turns their results
// into the short texts the web actions pass on ("Ok", "Error", "Failed", ...).
//
// Threads: the main thread uses it during start-up and shutdown, the FastCGI
// thread for every web action. Each public operation takes the manager's own
// lock for its duration, so callers never lock. The flags are atomics so the
// status can be read without the lock; the runner has its own lock.
#ifndef QEV_BROKER_BROKER_MANAGER_H_
#define QEV_BROKER_BROKER_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "broker/accounts.h"
#include "broker/broker_runner.h"
#include "broker/config_file.h"

class BrokerManager {
 public:
  // `serial` (the serial number) is written into the configuration file's header.
  explicit BrokerManager(std::string serial = "");
  BrokerManager(const BrokerManager&) = delete;
  BrokerManager& operator=(const BrokerManager&) = delete;

  // The serial number read at start-up, before the manager is shared.
  void setSerialNumber(const std::string& serial);
  std::string serialNumber() const;

  // --- Start-up and shutdown -------------------------------------------------

  // Creates missing files (configuration, user file with the default account)
  // and reads back the two debug levels from the configuration header and the
  // settings from its directives. False when a header number does not fit a
  // signed 32-bit integer (reading stopped there).
  bool loadConfig();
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
  // At exit: stops the runner and the broker like stopBroker, without its log
  // lines.
  void shutdown();

  // --- Settings and configuration file -------------------------------------

  // Writes configPath atomically from the settings, the serial number and the
  // process-wide debug level. Returns false (logged by the file's writer) and
  // leaves the old file and saveRequired as they were when anything fails. On
  // success clears saveRequired.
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
  // Stores the level and saves the file (its failure only logged); raises
  // restartRequired, as the broker reads its log setting only when it starts.
  void setBrokerDebugLevel(int32_t level);
  int32_t brokerDebugLevel() const;

  // --- Accounts --------------------------------------------------------------

  // "name:password" values; "Ok" or "Error". Refused ("Error", tool not run):
  // no ":" in the value, or a NUL byte anywhere. Success raises restartRequired.
  std::string addUser(const std::string& value);
  std::string passwordUser(const std::string& value);
  // The whole value is the name; "Ok" or "Error".
  std::string deleteUser(const std::string& value);
  // The accounts as listAccounts renders them; empty when the file is missing;
  // "Failed" when listing threw.
  std::string listUsers() const;

  // --- File transfer ---------------------------------------------------------

  // Download text: the file's lines each followed by "\r\n".
  // readConfigFile: "Empty config filename" when unreadable, "Error" on exception.
  std::string readConfigFile() const;
  // The bridge's remote password shows as "******"; writeConfigFile puts the
  // current one back in place of "******".
  // readUsersFile: empty text when unreadable or on exception.
  std::string readUsersFile() const;
  // Replace the file atomically with the text. True on success (restartRequired
  // raised); false on failure: old file byte-identical, flag unchanged, logged.
  bool writeConfigFile(const std::string& text);
  bool writeUsersFile(const std::string& text);

  // --- Bridge to a central broker (bridge.h) ---------------------------------

  // Sets one bridge setting by its name (applyBridgeSetting). Empty on success
  // (a change raises both flags), otherwise the reason, with nothing changed.
  // An enabled bridge must stay complete (checkBridgeComplete).
  std::string setBridgeSetting(const std::string& name, const std::string& value);
  // The bridge's settings and the running broker's link state as XML elements
  // without a wrapper (getBridgeXML).
  std::string buildBridgeXml() const;
  // Stores an uploaded CA certificate (PEM) at bridgeCaPath. Empty on success
  // (restartRequired raised), otherwise the reason; the old file stays.
  std::string writeBridgeCa(const std::string& text);

  // --- Data ------------------------------------------------------------------
  // Where the files and programs are, and the settings: set before the manager
  // is shared between threads (start-up, tests, fuzzers); afterwards only the
  // operations above touch them.

  std::string configPath = "localdata/mosquitto.conf";
  std::string usersPath = "localdata/users.txt";
  std::string bridgeCaPath = "localdata/bridge_ca.pem";
  std::string passwdTool = "mosquitto_passwd";
  std::string optBatch = "-b";
  std::string optDelete = "-D";
  std::string optUpgrade = "-U";
  // The broker command: program (searched on PATH) and its arguments. Not built
  // from configPath; tests point it elsewhere.
  std::vector<std::string> brokerCommand = {"mosquitto", "-c", "localdata/mosquitto.conf"};

  BrokerSettings settings;
  std::atomic<bool> restartRequired{false};
  std::atomic<bool> saveRequired{false};

  // Locks itself; its state may be read from any thread. Started and stopped
  // through the operations above.
  BrokerRunner runner;

 private:
  bool saveConfigLocked();
  PasswordTool passwordTool() const;
  std::string accountChange(bool changed);

  mutable std::mutex mutex_;
  std::string serialNumber_;
};

#endif  // QEV_BROKER_BROKER_MANAGER_H_
