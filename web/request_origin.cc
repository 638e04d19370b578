// The cross-site check (see request_origin.h).
#include "web/request_origin.h"

#include <cstring>
#include <string>
#include <vector>

#include "web/dispatcher.h"

namespace {

std::string lowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// "host" and "host:port", with a bracketed IPv6 address as host; an absent port
// takes `defaultPort`. False for an empty host or a port that is not digits.
bool splitHostPort(const std::string& text, const std::string& defaultPort, std::string* host,
                   std::string* port) {
  size_t hostEnd = 0;
  if (!text.empty() && text[0] == '[') {
    hostEnd = text.find(']');
    if (hostEnd == std::string::npos) return false;
    ++hostEnd;
  } else {
    hostEnd = text.find(':');
    if (hostEnd == std::string::npos) hostEnd = text.size();
  }
  *host = text.substr(0, hostEnd);
  if (host->empty()) return false;
  if (hostEnd == text.size()) {
    *port = defaultPort;
    return true;
  }
  if (text[hostEnd] != ':' || hostEnd + 1 == text.size()) return false;
  *port = text.substr(hostEnd + 1);
  return port->find_first_not_of("0123456789") == std::string::npos;
}

bool sameOrigin(const std::string& origin, const char* hostHeader) {
  if (hostHeader == nullptr) return false;
  const size_t schemeEnd = origin.find("://");
  if (schemeEnd == std::string::npos) return false;
  const std::string scheme = lowerCase(origin.substr(0, schemeEnd));
  std::string defaultPort;
  if (scheme == "http") {
    defaultPort = "80";
  } else if (scheme == "https") {
    defaultPort = "443";
  } else {
    return false;
  }
  std::string originHost, originPort, host, port;
  return splitHostPort(lowerCase(origin.substr(schemeEnd + 3)), defaultPort, &originHost,
                       &originPort) &&
         splitHostPort(lowerCase(hostHeader), defaultPort, &host, &port) && originHost == host &&
         originPort == port;
}

// The scheme and authority of a URL ("http://camera:8080/x?y" gives
// "http://camera:8080"), as an Origin header would name it.
std::string originOf(const char* url) {
  const std::string text = url;
  const size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string::npos) return text;
  const size_t pathStart = text.find_first_of("/?#", schemeEnd + 3);
  return text.substr(0, pathStart);
}

bool present(const char* header) { return header != nullptr && header[0] != '\0'; }

bool startsWith(const char* text, const char* prefix) {
  return text != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool hasSameOriginProof(const RequestHeaders& h) {
  return (present(h.origin) && sameOrigin(h.origin, h.host)) ||
         (present(h.referer) && sameOrigin(originOf(h.referer), h.host)) ||
         (h.secFetchSite != nullptr && (std::strcmp(h.secFetchSite, "same-origin") == 0 ||
                                        std::strcmp(h.secFetchSite, "none") == 0));
}

}  // namespace

bool changesState(const char* key) {
  static const char* const kReadOnly[] = {
      "getStatus",      "getStatusXML",         "getConfigXML",  "getUsersXML",
      "getBrokerXML",   "getBrokerLog",         "getBridgeXML",  "downloadConfig",
      "downloadConfigBase64", "downloadUsers",  "downloadUsersBase64", "info",
      "getAccessXML",   "downloadAccess",       "getTlsXML",     "checkUserName",
      "getReloadXML",
  };
  if (key == nullptr) return false;
  for (const char* readOnly : kReadOnly) {
    if (std::strcmp(key, readOnly) == 0) return false;
  }
  // Never destroyed: the web thread may still run while the process exits.
  static const std::vector<std::string>* const known = new std::vector<std::string>(dispatcherKeys());
  for (const std::string& k : *known) {
    if (k == key) return true;
  }
  return false;
}

const char* stateChangeRefusal(const RequestHeaders& headers, bool strict) {
  if (present(headers.referer) && !sameOrigin(originOf(headers.referer), headers.host)) {
    return "its Referer names another site";
  }
  if (hasSameOriginProof(headers)) return nullptr;
  if (strict) return "no same-origin proof (strict mode)";
  if (startsWith(headers.userAgent, "Mozilla/") && !startsWith(headers.accept, "text/html")) {
    return "a browser request that is no navigation and has no same-origin proof";
  }
  return nullptr;
}

bool isCrossSiteRequest(const char* secFetchSite, const char* origin, const char* host,
                        std::string* refused) {
  const bool hasOrigin = origin != nullptr && origin[0] != '\0';
  if (hasOrigin && !sameOrigin(origin, host)) {
    *refused = origin;
    return true;
  }
  if (secFetchSite != nullptr &&
      (std::strcmp(secFetchSite, "cross-site") == 0 || std::strcmp(secFetchSite, "same-site") == 0)) {
    *refused = hasOrigin ? origin : std::string("Sec-Fetch-Site: ") + secFetchSite;
    return true;
  }
  return false;
}
