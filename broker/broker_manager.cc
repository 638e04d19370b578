// The manager's operations (see broker_manager.h): each takes the lock, calls
// the part of broker/ that does the work, and passes on its result. The
// settings' operations are in broker_manager_settings.cc, the account and
// permission operations in broker_manager_accounts.cc, the TLS listener's in
// broker_manager_tls.cc.
#include "broker/broker_manager.h"

#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "broker/bridge.h"
#include "broker/file_transfer.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/process_info.h"
#include "util/read_file.h"
#include "util/subprocess.h"
#include "util/xml.h"

namespace {

// The broker refused its file: it exits with a status of its own (3 for a
// line it cannot take, 1 for a listener it cannot open) rather than by a
// signal or with 0 after a stop.
bool refusedItsFile(const BrokerRunner::RunEnd& end) {
  return WIFEXITED(end.waitStatus) && WEXITSTATUS(end.waitStatus) != 0;
}

// The one rule for a run whose file may be rolled back to: it ran at least
// the window and did not end by refusing its file. A stop alone proves
// nothing: one that ends a run on a broken file within the window would
// otherwise make that file the one to return to.
bool runWasGood(const BrokerRunner::RunEnd& end) {
  return end.ran >= BrokerRunner::kShortRun && !refusedItsFile(end);
}

}  // namespace

BrokerManager::BrokerManager(BrokerManagerOptions options, std::string serial)
    : options_(std::move(options)), serialNumber_(std::move(serial)) {
  BrokerRunner::Observer observer;
  observer.starting = [this] { return brokerStarting(); };
  observer.ended = [this](const BrokerRunner::RunEnd& end) { return brokerEnded(end); };
  // Runs on the output reader, which the runner joins under its own lock: only
  // the flag, no lock.
  observer.reloadFailed = [this](const std::string&) { restartRequired_ = true; };
  runner_.setObserver(std::move(observer));
}

BrokerManager::~BrokerManager() { runner_.stop(); }

std::vector<std::string> BrokerManager::brokerCommand() const {
  return {options_.brokerProgram, "-c", options_.configPath};
}

BrokerSettings BrokerManager::settings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

void BrokerManager::setSerialNumber(const std::string& serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  serialNumber_ = serial;
}

std::string BrokerManager::serialNumber() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serialNumber_;
}

// --- Start-up and shutdown ---------------------------------------------------

bool BrokerManager::loadConfig() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Step 1: temporary copies left by a daemon killed while it wrote a file go
  // (a copy of the user file holds its hashes, or a plain default password).
  for (const std::string* path : {&options_.usersPath, &options_.configPath, &options_.aclPath}) {
    for (const std::string& leftover : removeLeftoverTempFiles(*path)) {
      DIAG_LOG(kLogEvent, "Removed leftover temporary file %s", leftover.c_str());
    }
  }

  // A key stored for the next certificate, the daemon killed before the
  // certificate followed: the pair is completed before anything reads it.
  for (const std::string& path : {options_.tlsPaths.certificate(), options_.tlsPaths.key(), options_.tlsPaths.clientCa(),
                                  options_.tlsPaths.nextCertificate()}) {
    for (const std::string& leftover : removeLeftoverTempFiles(path)) {
      DIAG_LOG(kLogEvent, "Removed leftover temporary file %s", leftover.c_str());
    }
  }
  finishTlsReplacement(options_.tlsPaths);

  // Step 2: a missing configuration file is written from the defaults. Only a
  // missing one: a file that can't be read is the operator's, left as it is.
  if (fileMissing(options_.configPath)) {
    DIAG_LOG(kLogFailure, "No config file - make default");
    saveConfigLocked();
  } else if (!fileExists(options_.configPath)) {
    DIAG_LOG(kLogFailure, "Can't read config file %s; left as it is", options_.configPath.c_str());
  }

  // Step 3: a missing user file gets the default account; one that can't be
  // read keeps its accounts.
  if (fileMissing(options_.usersPath)) {
    createUsersFile(options_.passwordTool, options_.usersPath);
  } else if (!fileExists(options_.usersPath)) {
    DIAG_LOG(kLogFailure, "Can't read users file %s; left as it is", options_.usersPath.c_str());
  }

  // Step 4: the permission file holds a block for every account (full access
  // for one without rules, so an existing camera keeps what it had), and the
  // configuration names it: a file from before it existed gets its line.
  syncAccess();
  std::string configText;
  // Only a file that is there: a broker told to read a missing one would not start.
  if (fileExists(options_.aclPath) && readFileText(options_.configPath, &configText) == 0) {
    const std::string withAcl = withAclFileLine(configText, options_.aclPath);
    if (withAcl != configText &&
        replaceWholeFile(options_.configPath, withAcl, configFileMode(withAcl))) {
      DIAG_LOG(kLogEvent, "Added acl_file %s to %s", options_.aclPath.c_str(), options_.configPath.c_str());
    }
  }

  // Step 5: read the debug levels and the settings back. The settings must be
  // the ones the broker runs with: starting from the built-in values instead
  // would show the operator the wrong port, and the next save of anything would
  // silently put the broker back on the built-in settings.
  return readSettingsLocked();
}

bool BrokerManager::readSettingsLocked() {
  bool loaded = loadConfigFile(options_.configPath, &settings_);
  // The default client id follows the serial number rather than being pinned.
  if (settings_.bridge.clientId == bridgeDefaultClientId(serialNumber_)) {
    settings_.bridge.clientId.clear();
  }
  return loaded;
}

bool BrokerManager::startBroker() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (fileMissing(options_.configPath)) {
    DIAG_LOG(kLogFailure, "No default config.");
    saveConfigLocked();
  } else {
    DIAG_LOG(kLogEvent, "Config exist");
  }
  checkUsersPermission(options_.usersPath);
  // The configuration names the permission file: without it the broker exits.
  if (fileMissing(options_.aclPath)) syncAccess();

  if (runner_.isRunning()) {
    DIAG_LOG(kLogEvent, "Mosquitto Thread already running.");
    return false;
  }
  int creationError = 0;
  bool started = runner_.start(brokerCommand(), &creationError);
  if (!started && creationError == 0) {
    // Someone started the runner directly since the check above.
    DIAG_LOG(kLogEvent, "Mosquitto Thread already running.");
    return false;
  }
  restartRequired_ = false;
  rolledBack_ = false;
  runner_.clearErrorLine();
  if (!started) {
    DIAG_LOG(kLogFailure, "Mosquitto Thread error code [%d]", creationError);
    return false;
  }
  DIAG_LOG(kLogTrace, "Mosquitto Thread started.");
  // The answer means the broker is there: a client that connects right after
  // it must find the listener, and a status asked then must find the process.
  // Without the lock: the runner's observer takes it before the first start.
  lock.unlock();
  runner_.awaitAccepting(BrokerRunner::kStartAnswerBound);
  return true;
}

bool BrokerManager::stopBroker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    DIAG_LOG(kLogTrace, "Try terminate Mosquitto thread PID:%d",
             static_cast<int>(runner_.runnerTaskId()));
    if (!runner_.isRunning()) {
      DIAG_LOG(kLogFailure, "Terminate Mosquitto failed - thread not exist.");
      return false;
    }
  }
  if (!runner_.stop()) {
    // Someone stopped the runner directly between the check and the stop.
    DIAG_LOG(kLogFailure, "Terminate Mosquitto thread failed.");
    return false;
  }
  DIAG_LOG(kLogEvent, "Thread stop success.");
  return true;
}

void BrokerManager::beginAhead(Step current, Step next) {
  if (current == Step::kSaveConfig && next == Step::kStopBroker) runner_.beginStop();
}

bool BrokerManager::isBrokerRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (runner_.brokerPid() <= 0) return false;
  // The line carries EBUSY, what a try-join of a live thread gives: log
  // readers match the line with its number.
  DIAG_LOG(kLogTrace, "Mosquitto is running %d, PID:%d", EBUSY,
           static_cast<int>(runner_.runnerTaskId()));
  return true;
}

void BrokerManager::shutdown() { runner_.stop(); }

// --- Broker health and rollback ------------------------------------------------

std::string BrokerManager::buildBrokerXml() const {
  BrokerRunner::Status status = runner_.status();
  const char* state = status.state == BrokerRunner::State::kRunning   ? "running"
                      : status.state == BrokerRunner::State::kWaiting ? "waiting"
                                                                      : "stopped";
  long long connections = 0;
  long long rss = 0;
  if (status.pid > 0) {
    connections = std::max(0, establishedTcpConnections(status.pid));
    rss = std::max(0L, residentKb(status.pid));
  }
  std::string answer = "<response>\n";
  answer += xmlTextElement("state", state);
  answer += xmlIntElement("pid", status.pid);
  answer += xmlIntElement("uptime_s", status.uptimeMs / 1000);
  answer += xmlIntElement("starts", status.starts);
  answer += xmlTextElement("last_exit", escapeXmlText(status.lastExit));
  answer += xmlIntElement("next_start_ms", status.nextStartMs);
  answer += xmlIntElement("connections", connections);
  answer += xmlIntElement("rss_kb", rss);
  answer += xmlBoolElement("rolled_back", rolledBack());
  // An error of an earlier run is over once a broker has run the window that
  // makes a run good; a rollback's reason stays with its notice.
  BrokerRunner::ErrorLine error = runner_.lastError();
  bool past = !error.ofThisRun && status.state == BrokerRunner::State::kRunning &&
              status.uptimeMs >= BrokerRunner::kShortRun.count();
  if (past && !rolledBack()) error = BrokerRunner::ErrorLine();
  // The broker's line echoes its file: text from outside.
  answer += xmlTextElement("error", escapeXmlText(error.text));
  answer += xmlIntElement("error_at", error.text.empty() ? 0 : error.at);
  answer += "</response>\n";
  return answer;
}

std::string BrokerManager::brokerLog() const {
  std::string text;
  for (const std::string& line : runner_.outputLines()) text += line + "\r\n";
  return text;
}

bool BrokerManager::rolledBack() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rolledBack_;
}

std::vector<BrokerListener> BrokerManager::brokerStarting() {
  std::lock_guard<std::mutex> lock(mutex_);
  startedConfigRead_ = readFileText(options_.configPath, &startedConfig_) == 0;
  runningConfig_ = startedConfig_;
  // Taken from the text the broker is about to read, not from the settings:
  // they may already hold the port of the next start.
  return startedConfigRead_ ? brokerListeners(startedConfig_) : std::vector<BrokerListener>();
}

bool BrokerManager::brokerEnded(const BrokerRunner::RunEnd& end) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!startedConfigRead_) return false;
  if (runWasGood(end)) {
    goodConfig_ = startedConfig_;
    haveGoodConfig_ = true;
    return false;
  }
  // The last good file failing too (say, its port taken by another program)
  // is no reason to rewrite it: the runner backs off and tries again.
  if (!refusedItsFile(end) || !haveGoodConfig_ || startedConfig_ == goodConfig_) return false;

  // Step 1: put the good text back, as every write: a whole new file or none,
  // owner-only when it holds the bridge's password.
  std::string reason = runner_.errorLine();
  if (!replaceWholeFile(options_.configPath, goodConfig_, configFileMode(goodConfig_))) return false;
  // Step 2: the settings (and the header's levels) follow the file again; it is
  // what the broker runs with, so nothing waits for a save or a restart.
  readSettingsLocked();
  saveRequired_ = false;
  restartRequired_ = false;
  rolledBack_ = true;
  DIAG_LOG(kLogFailure, "Mosquitto rejected the configuration (%s); previous configuration restored",
           reason.empty() ? describeWaitStatus(end.waitStatus).c_str() : reason.c_str());
  // Step 3: the runner starts the broker again at once, on the restored text.
  return true;
}

// --- File transfer ---------------------------------------------------------------

bool BrokerManager::readConfigFile(std::string* text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fileExists(options_.configPath)) return false;
  *text = hideBridgePasswords(readWithCrLf(options_.configPath));
  return true;
}

std::string BrokerManager::readUsersFile() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fileExists(options_.usersPath)) return {};
  return readWithCrLf(options_.usersPath);
}

bool BrokerManager::writeConfigFile(const std::string& uploaded) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A downloaded file comes back with the password hidden.
  const std::string text = restoreBridgePassword(uploaded, settings_.bridge.remotePassword);
  if (!replaceWholeFile(options_.configPath, text, configFileMode(text))) return false;
  restartRequired_ = true;
  rolledBack_ = false;
  runner_.clearErrorLine();
  // The settings follow the new file as at start-up. Kept as they were, they
  // would show the old values and the next save would write them back over the
  // upload.
  BrokerSettings uploadedSettings;
  loadConfigFile(options_.configPath, &uploadedSettings);
  if (uploadedSettings.bridge.clientId == bridgeDefaultClientId(serialNumber_)) {
    uploadedSettings.bridge.clientId.clear();
  }
  if (uploadedSettings != settings_) {
    settings_ = uploadedSettings;
    saveRequired_ = true;
  }
  return true;
}

bool BrokerManager::writeUsersFile(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A line the password tool reads as corrupt would lock every account change.
  std::string why;
  if (!checkUsersText(text, &why)) {
    DIAG_LOG(kLogFailure, "uploadUsersBase64: refused the users file: %s", why.c_str());
    return false;
  }
  if (!replaceWholeFile(options_.usersPath, text, kUsersFileMode)) return false;
  syncAccess();
  reloadAccounts();
  return true;
}

std::string BrokerManager::readAccessFile() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fileExists(options_.aclPath)) return {};
  return readWithCrLf(options_.aclPath);
}

bool BrokerManager::writeAccessFile(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  AccessList current;
  std::vector<std::string> names;
  AccessList uploaded;
  std::string why;
  if (!currentAccess(&current, &names, &why)) return false;
  if (!parseAccessFile(text, &names, &uploaded, &why)) {
    DIAG_LOG(kLogFailure, "uploadAccessBase64: refused the permission file: %s", why.c_str());
    return false;
  }
  if (!storeAccess(accessForAccounts(uploaded, names))) return false;
  reloadAccounts();
  return true;
}
