// Certificate and key checks on libcrypto (see tls_files.h).
#include "broker/tls_files.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "util/text.h"

namespace {

constexpr size_t kMaxBlocks = 16;
constexpr char kBegin[] = "-----BEGIN ";
constexpr char kEnd[] = "-----END ";
constexpr char kDashes[] = "-----";

struct PemBlock {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string text;   // the whole block, BEGIN and END lines included
};

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct Asn1TimeFree {
  void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

bool isBlank(const std::string& line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

std::string withoutCr(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.pop_back();
  }
  return line;
}

// The label of a "-----BEGIN X-----" or "-----END X-----" line, or false.
bool markerLabel(const std::string& line, const char* marker, std::string* label) {
  const std::string prefix = marker;
  const size_t dashes = sizeof kDashes - 1;
  if (line.compare(0, prefix.size(), prefix) != 0 || line.size() < prefix.size() + dashes + 1 ||
      line.compare(line.size() - dashes, dashes, kDashes) != 0) {
    return false;
  }
  *label = line.substr(prefix.size(), line.size() - prefix.size() - dashes);
  return !label->empty();
}

// Splits the text into its PEM blocks. Anything but white space outside the
// blocks is refused: a pasted "openssl x509 -text" dump, a second file glued on.
std::string splitPemBlocks(const std::string& text, std::vector<PemBlock>* blocks) {
  PemBlock open;
  bool inBlock = false;
  size_t number = 0;
  for (const std::string& rawLine : splitLines(text)) {
    const std::string line = withoutCr(rawLine);
    ++number;
    std::string label;
    if (!inBlock) {
      if (isBlank(line)) continue;
      if (!markerLabel(line, kBegin, &label)) {
        return "line " + std::to_string(number) +
               " is outside any -----BEGIN ... ----- / -----END ... ----- block; "
               "the file must hold only PEM blocks";
      }
      if (blocks->size() == kMaxBlocks) {
        return "more than " + std::to_string(kMaxBlocks) + " PEM blocks";
      }
      open = PemBlock{label, line + "\n"};
      inBlock = true;
      continue;
    }
    open.text += line + "\n";
    if (line.compare(0, sizeof kEnd - 1, kEnd) != 0) continue;
    if (!markerLabel(line, kEnd, &label) || label != open.label) {
      return "line " + std::to_string(number) + " does not end the " + open.label + " block";
    }
    blocks->push_back(open);
    inBlock = false;
  }
  if (inBlock) return "the " + open.label + " block has no -----END " + open.label + "----- line";
  return "";
}

bool isKeyLabel(const std::string& label) {
  const std::string suffix = "PRIVATE KEY";
  return label.size() >= suffix.size() &&
         label.compare(label.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isCertificateLabel(const std::string& label) {
  return label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE" || label == "X509 CERTIFICATE";
}

BioPtr memoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Refuses to prompt for a passphrase: a daemon has no terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

X509Ptr readCertificate(const std::string& pem) {
  BioPtr bio = memoryBio(pem);
  X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return certificate;
}

KeyPtr readKey(const std::string& pem) {
  BioPtr bio = memoryBio(pem);
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

std::string nameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
    ERR_clear_error();
    return "";
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// In UTC, from the certificate's own fields: a 32-bit time_t cannot hold
// dates beyond 2038, which certificates carry.
std::string timeText(const ASN1_TIME* time) {
  struct tm fields = {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &fields) != 1) {
    ERR_clear_error();
    return "";
  }
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", fields.tm_year + 1900,
                fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
  return text;
}

std::string fingerprint(const X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1) {
    ERR_clear_error();
    return "";
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    if (i != 0) text += ':';
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}

// The certificate's details; false when its dates cannot be read.
bool describe(const X509* certificate, time_t now, CertificateInfo* info) {
  const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
  std::unique_ptr<ASN1_TIME, Asn1TimeFree> nowTime(ASN1_TIME_set(nullptr, now));
  int days = 0;
  int seconds = 0;
  if (!nowTime || ASN1_TIME_diff(&days, &seconds, nowTime.get(), notAfter) != 1) {
    ERR_clear_error();
    return false;
  }
  info->subject = nameText(X509_get_subject_name(certificate));
  info->issuer = nameText(X509_get_issuer_name(certificate));
  info->notBefore = timeText(X509_get0_notBefore(certificate));
  info->notAfter = timeText(notAfter);
  // Rounded down: one that ran out an hour ago has 0 days and -3600 s, so -1.
  info->daysLeft = seconds < 0 ? days - 1 : days;
  info->sha256Fingerprint = fingerprint(certificate);
  return !info->notAfter.empty() && !info->notBefore.empty();
}

}  // namespace

std::string checkCertificates(const std::string& text, time_t now,
                              std::vector<CertificateInfo>* certificates) {
  std::vector<PemBlock> blocks;
  std::string error = splitPemBlocks(text, &blocks);
  if (!error.empty()) return error;
  if (blocks.empty()) return "the file holds no PEM certificate (-----BEGIN CERTIFICATE-----)";
  std::vector<CertificateInfo> found;
  for (size_t n = 0; n < blocks.size(); ++n) {
    const PemBlock& block = blocks[n];
    const std::string which = "block " + std::to_string(n + 1) + " (" + block.label + ")";
    if (isKeyLabel(block.label)) {
      return which + " is a private key: a certificate file must not hold it; "
                     "upload the key on its own";
    }
    if (!isCertificateLabel(block.label)) return which + " is not a certificate";
    X509Ptr certificate = readCertificate(block.text);
    if (!certificate) return which + " is not a valid certificate";
    CertificateInfo info;
    if (!describe(certificate.get(), now, &info)) return which + " has unreadable validity dates";
    if (X509_cmp_time(X509_get0_notAfter(certificate.get()), &now) < 0) {
      return "the certificate " + info.subject + " expired on " + info.notAfter;
    }
    found.push_back(info);
  }
  if (certificates != nullptr) *certificates = found;
  return "";
}

std::vector<CertificateInfo> describeCertificates(const std::string& text, time_t now) {
  std::vector<CertificateInfo> found;
  BioPtr bio = memoryBio(text);
  while (bio && found.size() < kMaxBlocks) {
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    CertificateInfo info;
    if (describe(certificate.get(), now, &info)) found.push_back(info);
  }
  ERR_clear_error();
  return found;
}

std::string checkPrivateKey(const std::string& text) {
  std::vector<PemBlock> blocks;
  std::string error = splitPemBlocks(text, &blocks);
  if (!error.empty()) return error;
  const PemBlock* keyBlock = nullptr;
  for (const PemBlock& block : blocks) {
    if (isCertificateLabel(block.label)) {
      return "the file holds a certificate: a key file must hold only the key; "
             "upload the certificate on its own";
    }
    if (block.label == "EC PARAMETERS") continue;
    if (!isKeyLabel(block.label)) return "the file holds a " + block.label + " block, not a key";
    if (keyBlock != nullptr) return "the file holds more than one key";
    keyBlock = &block;
  }
  if (keyBlock == nullptr) return "the file holds no PEM private key (-----BEGIN PRIVATE KEY-----)";
  if (keyBlock->label == "ENCRYPTED PRIVATE KEY" ||
      keyBlock->text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) {
    return "the key is protected by a passphrase, which the broker cannot ask for; "
           "upload it without one (openssl pkey -in KEY -out PLAIN)";
  }
  if (!readKey(keyBlock->text)) return "the key is not a valid private key";
  return "";
}

bool keyMatchesCertificate(const std::string& keyText, const std::string& certificateText) {
  X509Ptr certificate = readCertificate(certificateText);
  KeyPtr key = readKey(keyText);
  if (!certificate || !key) return false;
  const bool match = X509_check_private_key(certificate.get(), key.get()) == 1;
  ERR_clear_error();
  return match;
}
