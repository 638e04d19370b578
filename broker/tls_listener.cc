// The TLS listener's files, block and answer (see tls_listener.h).
#include "broker/tls_listener.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "broker/block_setting_table.h"
#include "broker/config_file.h"
#include "broker/file_transfer.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/read_file.h"
#include "util/text.h"
#include "util/xml.h"

namespace {

constexpr char kBlockEnabled[] = "# TLS = enabled";
constexpr char kBlockDisabled[] = "# TLS = disabled";
constexpr char kBlockEnd[] = "# ----------------------------------------------";
// Only the daemon's user (and the broker, running as it) reads the key.
constexpr mode_t kKeyFileMode = 0600;

std::string readText(const std::string& path) {
  std::string text;
  return readFileText(path, &text) == 0 ? text : std::string();
}

// The folder holds the key: only the daemon's user may enter it.
bool ensureDirectory(const std::string& directory) {
  if (mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) return true;
  DIAG_LOG(kLogFailure, "Can't create %s: %s", directory.c_str(), std::strerror(errno));
  return false;
}

bool store(const TlsPaths& paths, const std::string& path, const std::string& text, mode_t mode) {
  return ensureDirectory(paths.directory) && replaceWholeFile(path, text, mode);
}

void removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    DIAG_LOG(kLogFailure, "Can't remove %s: %s", path.c_str(), std::strerror(errno));
  }
}

// Moves the next certificate over the stored one.
bool promoteNextCertificate(const TlsPaths& paths) {
  if (rename(paths.nextCertificate().c_str(), paths.certificate().c_str()) == 0) return true;
  DIAG_LOG(kLogFailure, "Can't move %s to %s: %s", paths.nextCertificate().c_str(),
           paths.certificate().c_str(), std::strerror(errno));
  return false;
}

const char kNotStored[] = "the file could not be stored";

}  // namespace

TlsFilesState readTlsFiles(const TlsPaths& paths, time_t now) {
  TlsFilesState state;
  const std::string certificate = readText(paths.certificate());
  state.chain = describeCertificates(certificate, now);
  state.certificate = !state.chain.empty();
  state.key = fileExists(paths.key());
  state.keyMatches =
      state.certificate && state.key && keyMatchesCertificate(readText(paths.key()), certificate);
  state.nextCertificate = fileExists(paths.nextCertificate());
  state.clientCas = describeCertificates(readText(paths.clientCa()), now);
  state.clientCa = !state.clientCas.empty();
  return state;
}

bool tlsReady(const TlsSettings& settings, const TlsFilesState& files) {
  return files.keyMatches && (!settings.requireCertificate || files.clientCa);
}

std::string checkTlsListener(int32_t port, int32_t plainListener) {
  if (port == 0) return "";
  if (!kListenerRange.contains(port)) {
    return "the TLS port must be 0 (off) or from " + std::to_string(kListenerRange.low) + " to " +
           std::to_string(kListenerRange.high);
  }
  if (port == plainListener) return "the TLS port must differ from the plain listener's";
  return "";
}

std::string storeTlsCertificate(const TlsPaths& paths, const std::string& text, time_t now) {
  std::string error = checkCertificates(text, now);
  if (!error.empty()) return error;
  const bool haveKey = fileExists(paths.key());
  if (!haveKey || keyMatchesCertificate(readText(paths.key()), text)) {
    if (!store(paths, paths.certificate(), text, defaultFileMode())) return kNotStored;
    removeFile(paths.nextCertificate());
    return "";
  }
  if (!fileExists(paths.certificate())) {
    return "the certificate does not match the stored key; upload its own key first";
  }
  // A renewal with a new key: the pair in place stays in use until the key comes.
  if (!store(paths, paths.nextCertificate(), text, defaultFileMode())) return kNotStored;
  return "";
}

std::string storeTlsKey(const TlsPaths& paths, const std::string& text) {
  std::string error = checkPrivateKey(text);
  if (!error.empty()) return error;
  const std::string certificate = readText(paths.certificate());
  const std::string next = readText(paths.nextCertificate());
  if (!next.empty() && keyMatchesCertificate(text, next)) {
    // Key first: killed in between, the next certificate is still there to be
    // moved at the next start (finishTlsReplacement).
    if (!store(paths, paths.key(), text, kKeyFileMode)) return kNotStored;
    if (!promoteNextCertificate(paths)) {
      return "the key was stored, but its certificate could not be put in place; "
             "it follows at the next start";
    }
    return "";
  }
  if (!certificate.empty() && !keyMatchesCertificate(text, certificate)) {
    return next.empty() ? "the key does not match the stored certificate"
                        : "the key matches neither the stored certificate nor the one "
                          "waiting for its key";
  }
  if (!store(paths, paths.key(), text, kKeyFileMode)) return kNotStored;
  return "";
}

std::string storeTlsClientCa(const TlsPaths& paths, const std::string& text, time_t now) {
  std::string error = checkCertificates(text, now);
  if (!error.empty()) return error;
  if (!store(paths, paths.clientCa(), text, defaultFileMode())) return kNotStored;
  return "";
}

void finishTlsReplacement(const TlsPaths& paths) {
  const std::string next = readText(paths.nextCertificate());
  if (next.empty() || !keyMatchesCertificate(readText(paths.key()), next)) return;
  if (promoteNextCertificate(paths)) {
    DIAG_LOG(kLogEvent, "TLS certificate %s put in place beside its key", paths.certificate().c_str());
  }
}

// --- Configuration file ------------------------------------------------------------

std::string tlsConfigText(const TlsSettings& settings, const TlsPaths& paths, bool ready) {
  if (settings == TlsSettings()) return "";
  BrokerSettings all;
  all.tls = settings;
  // Between the port's line (10) and the client certificates' (50).
  std::vector<BlockLines> fixed = {
      {20, "certfile " + paths.certificate() + "\n"},
      {30, "keyfile " + paths.key() + "\n"},
      // The handshake's small writes otherwise wait for the client's delayed
      // ACK: 44 ms per connection on loopback instead of 1.5 ms
      // (scripts/bench_tls.sh). A global option: the plain listener's packets
      // go out at once as well.
      {40, "set_tcp_nodelay true\n"},
  };
  const bool on = ready && settings.listener != 0;
  // After the daemon's own lines, so they stay on the plain listener; with
  // per_listener_settings false the accounts apply to both.
  std::string text = std::string(on ? kBlockEnabled : kBlockDisabled) + "\n";
  text += blockFileBody(BlockSettingRow::Block::kTls, all, {std::string(), std::string(), paths},
                        std::move(fixed), on);
  text += std::string(kBlockEnd) + "\n\n";
  return text;
}

std::string withoutTlsBlock(const std::string& text) {
  return withoutMarkedBlock(text, kBlockEnabled, kBlockDisabled);
}

void TlsConfigReader::parseLine(const std::string& line, TlsSettings* settings) {
  if (line == kBlockEnabled || line == kBlockDisabled) {
    *settings = TlsSettings();
    inBlock_ = true;
    return;
  }
  if (!inBlock_) return;
  if (line.compare(0, 5, "# ---") == 0) {
    inBlock_ = false;
    return;
  }
  BrokerSettings all;
  all.tls = *settings;
  readBlockLine(BlockSettingRow::Block::kTls,
                line.compare(0, 2, "# ") == 0 ? line.substr(2) : line, &all);
  *settings = all.tls;
}

std::string tlsXml(const TlsSettings& settings, const TlsFilesState& files) {
  const CertificateInfo none;
  const CertificateInfo& server = files.chain.empty() ? none : files.chain.front();
  const CertificateInfo& clientCa = files.clientCas.empty() ? none : files.clientCas.front();
  BrokerSettings all;
  all.tls = settings;
  std::string xml = blockSettingsXml(BlockSettingRow::Block::kTls, all, std::string());
  appendXmlBoolElement(&xml, "certificate_in_place", files.certificate);
  appendXmlBoolElement(&xml, "key_in_place", files.key);
  appendXmlBoolElement(&xml, "key_matches", files.keyMatches);
  appendXmlBoolElement(&xml, "certificate_waiting_for_key", files.nextCertificate);
  appendXmlTextElement(&xml, "subject", escapeXmlText(server.subject));
  appendXmlTextElement(&xml, "issuer", escapeXmlText(server.issuer));
  appendXmlTextElement(&xml, "not_before", server.notBefore);
  appendXmlTextElement(&xml, "not_after", server.notAfter);
  appendXmlTextElement(&xml, "fingerprint_sha256", server.sha256Fingerprint);
  appendXmlTextElement(&xml, "days_left",
                       files.certificate ? std::to_string(server.daysLeft) : std::string());
  appendXmlBoolElement(&xml, "client_ca_in_place", files.clientCa);
  appendXmlTextElement(&xml, "client_ca_subject", escapeXmlText(clientCa.subject));
  appendXmlTextElement(&xml, "client_ca_not_after", clientCa.notAfter);
  return xml;
}
