// The broker's second listener, for MQTT over TLS: its settings, the files it
// uses under localdata/tls/ (server certificate with its chain, private key,
// the CA that signs client certificates), their uploads checked with
// tls_files.h before they replace anything, the block of lines it takes in the
// configuration file and the reading of that block back.
//
// The certificate and key on disk always belong together once both are there:
// a key must match the stored certificate; a new certificate for another key
// waits beside the pair (next_server.crt) until its key comes, and the two then
// replace the pair. So a broker restart never meets a pair that cannot load.
//
// Threads: pure functions and file operations; the manager calls them under
// its lock. Nothing here logs a key or puts one in an answer.
#ifndef QEV_BROKER_TLS_LISTENER_H_
#define QEV_BROKER_TLS_LISTENER_H_

#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "broker/tls_files.h"

struct TlsSettings {
  int32_t listener = 0;  // the TLS port; 0: off
  // Clients must present a certificate signed by the uploaded client CA, on
  // top of their account and password.
  bool requireCertificate = false;
  bool operator==(const TlsSettings& other) const {
    return listener == other.listener && requireCertificate == other.requireCertificate;
  }
  bool operator!=(const TlsSettings& other) const { return !(*this == other); }
};

// Where the listener's files are kept.
struct TlsPaths {
  std::string directory = "localdata/tls";
  std::string certificate() const { return directory + "/server.crt"; }
  std::string key() const { return directory + "/server.key"; }
  std::string clientCa() const { return directory + "/client_ca.crt"; }
  std::string nextCertificate() const { return directory + "/next_server.crt"; }
};

// What is stored now, as the page shows it. Never holds key material.
struct TlsFilesState {
  bool certificate = false;
  bool key = false;
  bool keyMatches = false;  // both there and the key is the certificate's
  bool nextCertificate = false;
  bool clientCa = false;
  std::vector<CertificateInfo> chain;     // the server certificate first
  std::vector<CertificateInfo> clientCas;
};

TlsFilesState readTlsFiles(const TlsPaths& paths, time_t now);

// The block may be active: certificate and key match, and the client CA is
// there when client certificates are required.
bool tlsReady(const TlsSettings& settings, const TlsFilesState& files);

// Why the TLS port `port` is refused (it must be 0, or in kListenerRange and
// not the plain listener's), or empty.
std::string checkTlsListener(int32_t port, int32_t plainListener);

// --- Uploads: empty on success, otherwise the reason; the old files stay. ------

// A certificate (and its chain). Stored at once when no key is there or the
// key matches it; refused when only a key is there and does not match it; set
// aside as the next certificate when a pair is in place and the key is not its
// own.
std::string storeTlsCertificate(const TlsPaths& paths, const std::string& text, time_t now);
// A key (mode 0600). Stored when no certificate is there, or it matches the
// stored certificate; when it matches the next certificate, the two replace
// the pair. Refused otherwise.
std::string storeTlsKey(const TlsPaths& paths, const std::string& text);
std::string storeTlsClientCa(const TlsPaths& paths, const std::string& text, time_t now);
// At start-up: a key stored for the next certificate, with the daemon killed
// before the certificate followed, gets its certificate now.
void finishTlsReplacement(const TlsPaths& paths);

// --- Configuration file ----------------------------------------------------------

// The block, empty for the default settings: the listener's directives when
// `ready`, otherwise the same lines commented out (read back, ignored by the
// broker).
std::string tlsConfigText(const TlsSettings& settings, const TlsPaths& paths, bool ready);
// A running broker ignores the block when it reloads its file: a listener
// added is not opened, one removed stays open (mosquitto 2.0.11,
// setting_table_test.cc). The certificate and key files of a listener it has
// open are read again by the reload, though.
inline constexpr bool kTlsBlockReloads = false;
// `text` without the block (its "# TLS = ..." line through its closing
// separator and the empty line after it); everything else byte for byte.
std::string withoutTlsBlock(const std::string& text);

// Reads the block back line by line, in the order of the file.
class TlsConfigReader {
 public:
  void parseLine(const std::string& line, TlsSettings* settings);

 private:
  bool inBlock_ = false;
};

// getTlsXML's elements without a wrapper and without restart_required.
std::string tlsXml(const TlsSettings& settings, const TlsFilesState& files);

#endif  // QEV_BROKER_TLS_LISTENER_H_
