// Uploaded TLS files checked before they are stored: PEM texts of certificates
// (a server certificate and its chain, a CA) and of a private key, parsed with
// OpenSSL's libcrypto. A text is taken only when it holds nothing but PEM
// blocks of the kind asked for (white space around them is fine), every block
// parses and no certificate has expired. Used for the broker's TLS listener and
// usable for any other uploaded certificate (the bridge's CA).
//
// Threads: pure functions of their arguments, callable from any thread
// (libcrypto keeps its error queue per thread and this file leaves it empty).
// Nothing here logs, and no answer ever holds any part of a key.
#ifndef QEV_BROKER_TLS_FILES_H_
#define QEV_BROKER_TLS_FILES_H_

#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

// One certificate as the operator is shown it.
struct CertificateInfo {
  std::string subject;            // RFC 2253, e.g. "CN=camera.example,O=Site 7"
  std::string issuer;
  std::string notBefore;          // "2026-12-13 14:03:44 UTC"
  std::string notAfter;
  int64_t daysLeft = 0;           // whole days from `now` to notAfter; < 0 once expired
  std::string sha256Fingerprint;  // "AB:CD:...", 32 bytes in upper-case hex
};

// Checks a text of one or more PEM certificates. Empty when it is acceptable,
// and then *certificates (when given) holds each one in file order; otherwise
// the reason in a sentence for the operator, and *certificates is untouched.
// Refused: no certificate, text other than white space around the blocks, a
// block of another kind (a private key above all), a block that does not parse,
// a certificate whose notAfter is before `now`.
std::string checkCertificates(const std::string& text, time_t now,
                              std::vector<CertificateInfo>* certificates = nullptr);

// The certificates of a stored text for display, expired ones included, in
// file order; blocks that do not parse are left out.
std::vector<CertificateInfo> describeCertificates(const std::string& text, time_t now);

// Checks a text holding one PEM private key (RSA, EC or any PKCS#8 key; an EC
// key may be preceded by its "EC PARAMETERS" block). Empty when acceptable,
// otherwise the reason. Refused: anything around the blocks, a certificate, a
// second key, a key protected by a passphrase (the broker could not ask for
// it), a key that does not parse.
std::string checkPrivateKey(const std::string& text);

// True when the key text holds the private half of the first certificate of
// the certificate text; false when they do not match or either does not parse.
bool keyMatchesCertificate(const std::string& keyText, const std::string& certificateText);

#endif  // QEV_BROKER_TLS_FILES_H_
