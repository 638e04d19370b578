// BrokerManager: the one object through which the daemon manages the Mosquitto
// broker. A thin front over the parts of broker/: it owns the settings, the two
// status flags, the broker runner and the lock, and calls the configuration file
// (config_file.h), the accounts (accounts.h), the file transfer
// (file_transfer.h) and the runner (broker_runner.h). It reports every failure
// the same way, a bool with the reason logged once, or the reason itself where
// the caller shows it; the texts the web answers carry are the dispatcher's.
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

#include "broker/access.h"
#include "broker/accounts.h"
#include "broker/block_setting_table.h"
#include "broker/broker_runner.h"
#include "broker/config_file.h"
#include "broker/setting_table.h"

// Where the manager's files and programs are. Given at construction and
// constant afterwards; the paths are relative to the daemon's working
// directory unless absolute.
struct BrokerManagerOptions {
  std::string configPath = "localdata/mosquitto.conf";
  std::string usersPath = "localdata/users.txt";
  std::string bridgeCaPath = "localdata/bridge_ca.pem";
  std::string aclPath = "localdata/acl.txt";
  TlsPaths tlsPaths;
  // The broker program, searched on PATH; it is run as "<program> -c configPath".
  std::string brokerProgram = "mosquitto";
  PasswordTool passwordTool;
};

class BrokerManager {
 public:
  // `serial` (the serial number) is written into the configuration file's header.
  explicit BrokerManager(BrokerManagerOptions options = {}, std::string serial = "");
  ~BrokerManager();  // stops the broker while the manager is still whole
  BrokerManager(const BrokerManager&) = delete;
  BrokerManager& operator=(const BrokerManager&) = delete;

  // The serial number read at start-up, before the manager is shared.
  void setSerialNumber(const std::string& serial);
  std::string serialNumber() const;

  const BrokerManagerOptions& options() const { return options_; }
  // The broker's command line: the program and "-c" with the configuration file.
  std::vector<std::string> brokerCommand() const;
  // A copy of the settings as they stand.
  BrokerSettings settings() const;
  // Raised by a change the running broker has not taken yet; cleared by a start.
  bool restartRequired() const { return restartRequired_; }
  // Raised by a change not yet in the configuration file; cleared by a save.
  bool saveRequired() const { return saveRequired_; }
  // The runner, for its state; it is started and stopped through the
  // operations below.
  const BrokerRunner& runner() const { return runner_; }

  // --- Start-up and shutdown -------------------------------------------------

  // Removes temporary copies a killed daemon left beside the two files, creates
  // missing files (configuration, user file with the default account; a file
  // that exists but can't be read is logged and left alone) and reads back the
  // two debug levels from the configuration header and the settings from its
  // directives (through the setters' ranges). False when a header number does
  // not fit a signed 32-bit integer (reading stopped there).
  bool loadConfig();
  // Ensures the configuration file and the user file's mode, then starts the
  // runner. False when a runner is already running (restartRequired untouched)
  // or the runner thread could not be created. Clears restartRequired whenever
  // it tries to create a runner, and the broker's error and rollback notice.
  // Returns once the broker accepts on a listener of its file, has ended, or
  // after BrokerRunner::kStartAnswerBound, whichever comes first.
  bool startBroker();
  // Stops the runner and the broker (SIGTERM, BrokerRunner::kStopGrace for it
  // to write its store, SIGKILL; reaped and joined).
  // False when no runner was running. Waits without the manager's lock, which
  // the runner's observer takes between two runs.
  bool stopBroker();
  // The operations a request may run one right after the other, for beginAhead.
  enum class Step { kOther, kSaveConfig, kStopBroker };
  // Called before `current` when `next` is sure to run right after it: begins
  // what of `next` can overlap `current`. The one overlap: a stop after a save
  // sends the broker SIGTERM at once, so it ends (and writes its store) while
  // the file is written and synced; stopBroker() then finishes the stop.
  void beginAhead(Step current, Step next);
  // True while a broker process is alive: false when stopped, and while the
  // runner waits out the pause after a failed run.
  bool isBrokerRunning();

  // --- Broker health -----------------------------------------------------------

  // getBrokerXML: "<response>\n<state>..</state>...<error>..</error></response>\n".
  std::string buildBrokerXml() const;
  // The broker's last output lines, each followed by "\r\n".
  std::string brokerLog() const;
  // True from a rollback until the next startBroker or configuration upload.
  bool rolledBack() const;
  // At exit: stops the runner and the broker like stopBroker, without its log
  // lines.
  void shutdown();

  // --- Settings and configuration file -------------------------------------

  // Writes configPath atomically from the settings, the serial number and the
  // process-wide debug level, keeping every line of the file the daemon does
  // not write itself (mergeConfigText). Returns false (logged by the file's writer) and
  // leaves the old file and saveRequired as they were when anything fails. On
  // success clears saveRequired, and a running broker gets the file: reloaded
  // at once (SIGHUP, clients staying) when every change since it started is
  // one a reload takes (config_reload.h), restartRequired raised otherwise (a
  // change of a row that shows no notice alone excepted). restartRequired is
  // raised as well when the broker could not be asked, or, from the output
  // reader, when it refused the reload.
  bool saveConfig();
  // The settings as XML elements without a wrapper (getConfigXML).
  std::string buildConfigXml() const;

  // Sets the setting of a row of setting_table.h. A number: true when the
  // stored value changed (saveRequired raised, restartRequired too where the
  // row's restart column says so); false for an unchanged value, one outside
  // the row's range or one its check refuses, which changes nothing.
  // Zero-or-one: true, stored and saveRequired raised for 0 or 1; false,
  // nothing changed, otherwise. On-off: stores value != 0, raises the flags
  // as a number does, returns the flag. A reloaded row's change reaches the
  // running broker at the save.
  bool setSetting(const SettingRow& row, int32_t value);
  // Stores the level and saves the file (its failure only logged), which a
  // running broker then gets as after saveConfig: its log type is reloaded.
  void setBrokerDebugLevel(int32_t level);
  int32_t brokerDebugLevel() const;

  // --- Accounts --------------------------------------------------------------

  // "name:password" values; true when the account changed. Refused (false, tool
  // not run, reason logged): no ":" in the value, a name that is empty, not UTF-8 or
  // holds a control character, a password with a control character (see
  // setAccount). A change reaches a running broker at once (SIGHUP);
  // restartRequired is raised only when the broker could not be asked,
  // refused the reload, or must not reload (a saved per_listener_settings).
  bool addUser(const std::string& value);
  bool passwordUser(const std::string& value);
  // The whole value is the name, refused like addUser's name and with ":".
  bool deleteUser(const std::string& value);
  // The accounts as listAccounts renders them into *xml (nothing for a missing
  // file); false, logged, when the file can't be read.
  bool listUsers(std::string* xml) const;

  // --- Topic permissions (access.h) -------------------------------------------

  // "NAME:RULES" (RULES one rule a line, see parseAccessRules): the account's
  // rules. RULES alone: the anonymous clients' rules. Empty on success (the
  // file rewritten whole, a running broker reloads it at once as after an
  // account change), otherwise the reason, with the file byte for byte as it
  // was: no account of that name, a bad rule, a file that can't be read or
  // written.
  std::string setAccess(const std::string& value);
  std::string setAnonymousAccess(const std::string& rules);
  // Everyone's rules as accessXml renders them into *xml; false, logged, when
  // the files can't be read.
  bool listAccess(std::string* xml) const;

  // --- File transfer ---------------------------------------------------------

  // Download text: the file's lines each followed by "\r\n". readConfigFile:
  // false when the file is missing or can't be read. The bridge's remote
  // password shows as "******"; writeConfigFile puts the current one back in
  // place of "******". readUsersFile: empty text when the file is missing or
  // can't be read. Both throw what the allocation throws.
  bool readConfigFile(std::string* text) const;
  std::string readUsersFile() const;
  // Replace the file atomically with the text (through a symbolic link, to its
  // target). True on success; false on failure: old file byte-identical, flag
  // unchanged, logged. writeUsersFile refuses, whole, a text with a line that
  // is not "name:entry" (checkUsersText). A configuration raises
  // restartRequired and clears the broker's error and rollback notice; its
  // settings and debug levels are read back as at start-up (from the defaults,
  // through the same ranges), and saveRequired is raised when a setting
  // changed. A user file reaches a running broker at once, as an account change.
  bool writeConfigFile(const std::string& text);
  bool writeUsersFile(const std::string& text);
  // The permission file: download text as readUsersFile gives it (and throws); an upload is
  // refused whole (false, logged, file unchanged) when a line is not a valid
  // rule or names an account that does not exist (parseAccessFile). Accounts
  // it holds no rules for get full access; a running broker reloads it at once.
  std::string readAccessFile() const;
  bool writeAccessFile(const std::string& text);

  // --- Bridge to a central broker (bridge.h) ---------------------------------

  // Sets the bridge's or the TLS listener's setting of a row of
  // block_setting_table.h (applyBlockSetting). Empty on success (a change
  // raises both flags), otherwise the reason, logged, with nothing changed.
  // A bridge password needs a user name (checkBridgeCredentials) and an
  // enabled bridge must stay complete (checkBridgeComplete); the TLS listener's
  // port differs from the plain listener's, and client certificates need the
  // client CA uploaded first.
  std::string setBlockSetting(const BlockSettingRow& row, const std::string& value);
  // The bridge's settings and the running broker's link state as XML elements
  // without a wrapper (getBridgeXML).
  std::string buildBridgeXml() const;
  // Stores the certificate blocks of an uploaded CA file (PEM, checked by
  // checkCaCertificate; nothing else of the text) at bridgeCaPath. Empty on
  // success (restartRequired raised), otherwise the reason; the old file stays.
  std::string writeBridgeCa(const std::string& text);

  // --- TLS listener (tls_listener.h) ------------------------------------------

  // Its settings: setBlockSetting.
  // Check an uploaded PEM text and store it under tlsPaths (the key with mode
  // 0600). Empty on success, otherwise the reason; the old files stay. While
  // the TLS listener is on, a stored file raises both flags: the running
  // broker keeps the files it loaded, and the block may turn on or off.
  std::string writeTlsCertificate(const std::string& text);
  std::string writeTlsKey(const std::string& text);
  std::string writeTlsClientCa(const std::string& text);
  // getTlsXML's elements without a wrapper, restart_required last.
  std::string buildTlsXml() const;

 private:
  // Tests set the settings and flags directly (testing/broker_manager_testing.h).
  friend struct BrokerManagerTesting;

  bool saveConfigLocked();
  // After a save that replaced the text `before`: the running broker gets the
  // file as saveConfig describes.
  void applySavedLocked(const std::string& before);
  // A TLS upload's outcome, logged and flagged; `what` names the key.
  std::string tlsUploaded(const char* what, const std::string& error, bool inUse);
  // Reads the settings from configPath, the bridge's default client id left
  // to follow the serial number; loadConfigFile's result.
  bool readSettingsLocked();
  bool accountChange(bool changed);
  // After the user file changed: SIGHUP to a running broker, which reads the
  // file again. Raises restartRequired only when a live broker could not be
  // asked (a refusal of the reload raises it later, from the output reader),
  // or must not be: a saved per_listener_settings change (reloadBreaks).
  void reloadAccounts();
  // The permission file's list for the accounts of the user file (see
  // accessForAccounts; a missing file gives everyone full access). False,
  // *why set and logged, when either file can't be read or the permission
  // file holds a line parseAccessFile refuses.
  bool currentAccess(AccessList* list, std::vector<std::string>* names, std::string* why) const;
  // Writes the list as the file, when it differs from the file's text. False
  // (logged) when the write failed; the old file stays.
  bool storeAccess(const AccessList& list);
  // After the accounts changed: every account has its block again (new ones
  // full access), a deleted one's block gone. Only logged on failure.
  void syncAccess();
  std::string changeAccess(const char* operation, const std::string* account,
                           const std::string& rules);
  // The runner's observer: remembers the configuration text of each start and
  // of the last good run, gives the runner the listeners of the text it
  // starts on, and rolls back a text the broker rejected.
  std::vector<BrokerListener> brokerStarting();
  bool brokerEnded(const BrokerRunner::RunEnd& end);

  // Constant after construction.
  const BrokerManagerOptions options_;

  // Locks itself; its state may be read from any thread.
  BrokerRunner runner_;
  // Atomics, read without the lock; written under it (the runner's reload
  // observer excepted, which only raises restartRequired_).
  std::atomic<bool> restartRequired_{false};
  std::atomic<bool> saveRequired_{false};

  mutable std::mutex mutex_;
  // State below is guarded by mutex_.
  std::string serialNumber_;
  BrokerSettings settings_;
  // Configuration texts: the one the current or last run started on, and the
  // one of the last good run (runWasGood), which a rejected text is rolled
  // back to.
  std::string startedConfig_;
  bool startedConfigRead_ = false;
  std::string goodConfig_;
  bool haveGoodConfig_ = false;
  // What the running broker has: the text it started on, then the text of
  // each reload a save sent (which differ only in lines a reload takes).
  std::string runningConfig_;
  bool rolledBack_ = false;
};

#endif  // QEV_BROKER_BROKER_MANAGER_H_
