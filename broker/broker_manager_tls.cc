// The manager's TLS listener operations (see broker_manager.h): the uploads
// of its certificate, key and client CA, and its answer.
#include "broker/broker_manager.h"

#include <time.h>
#include <string>

#include "util/log.h"
#include "util/xml.h"

// --- TLS listener ----------------------------------------------------------------

std::string BrokerManager::tlsUploaded(const char* what, const std::string& error, bool inUse) {
  // An empty string from the store call means success; any other text is logged as the refusal and
  // handed back unchanged, leaving both flags as they were.
  if (!error.empty()) {
    DIAG_LOG(kLogFailure, "%s refused: %s", what, error.c_str());
    return error;
  }
  DIAG_LOG(kLogEvent, "%s stored", what);
  // Only a file the enabled listener reads marks a restart and a save; an upload while the
  // listener is off is stored without either.
  if (inUse) {
    restartRequired_ = true;
    saveRequired_ = true;
  }
  return "";
}

std::string BrokerManager::writeTlsCertificate(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  return tlsUploaded("uploadTlsCertBase64", storeTlsCertificate(options_.tlsPaths, text, time(nullptr)),
                     settings_.tls.listener != 0);
}

std::string BrokerManager::writeTlsKey(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  return tlsUploaded("uploadTlsKeyBase64", storeTlsKey(options_.tlsPaths, text), settings_.tls.listener != 0);
}

std::string BrokerManager::writeTlsClientCa(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The client CA counts as in use only when the listener is on and also requires client
  // certificates.
  return tlsUploaded("uploadTlsClientCABase64", storeTlsClientCa(options_.tlsPaths, text, time(nullptr)),
                     settings_.tls.listener != 0 && settings_.tls.requireCertificate);
}

std::string BrokerManager::buildTlsXml() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reports the restart flag that an in-use upload set.
  return tlsXml(settings_.tls, readTlsFiles(options_.tlsPaths, time(nullptr))) +
         xmlBoolElement("restart_required", restartRequired_);
}
