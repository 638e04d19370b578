// The check of an uploaded CA file for the bridge (see bridge.h).
#include "broker/bridge.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "util/base64.h"
#include "util/process_info.h"
#include "util/text.h"
#include "util/xml.h"

namespace {

constexpr char kCertificateBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kCertificateEnd[] = "-----END CERTIFICATE-----";

bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The body of a certificate block: standard base64 in whole groups, "=" only
// as the padding of the last, decoding to a DER sequence (what every X.509
// certificate is).
bool isCertificateBody(const std::string& body) {
  if (body.empty() || body.size() % 4 != 0) return false;
  const size_t pad = body.size() - body.find_last_not_of('=') - 1;
  if (pad > 2) return false;
  for (size_t i = 0; i + pad < body.size(); ++i) {
    if (!isBase64Character(body[i])) return false;
  }
  try {
    const std::string der = Base64Codec::base64Decode(body);
    return der.size() > 2 && static_cast<unsigned char>(der[0]) == 0x30;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string checkCaCertificate(const std::string& text, std::string* certificates) {
  const std::string notPem =
      "the file is not a PEM certificate (-----BEGIN CERTIFICATE----- ... -----END CERTIFICATE-----)";
  std::string kept;
  std::string body;
  std::string blockLines;
  bool inBlock = false;
  for (std::string line : splitLines(text)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    if (!inBlock) {
      // Text around the blocks (a name, openssl's dump) is left out.
      if (line == kCertificateBegin) {
        inBlock = true;
        body.clear();
        blockLines.clear();
      } else if (line.compare(0, 11, "-----BEGIN ") == 0) {
        // A key pasted with the certificate must never be stored, nor passed on.
        if (line.find("PRIVATE KEY") != std::string::npos) {
          return "the file holds a private key: upload the CA certificate only";
        }
        return "the file holds a PEM block that is not a certificate";
      } else if (line.compare(0, 9, "-----END ") == 0) {
        return notPem;
      }
      continue;
    }
    if (line == kCertificateEnd) {
      if (!isCertificateBody(body)) return "a certificate block is not base64 of a certificate";
      kept += std::string(kCertificateBegin) + "\n" + blockLines + kCertificateEnd + "\n";
      inBlock = false;
    } else if (line.compare(0, 5, "-----") == 0) {
      return "a certificate block is not closed by -----END CERTIFICATE-----";
    } else {
      body += line;
      blockLines += line + "\n";
    }
  }
  if (inBlock) return "a certificate block is not closed by -----END CERTIFICATE-----";
  if (kept.empty()) return notPem;
  *certificates = std::move(kept);
  return "";
}

