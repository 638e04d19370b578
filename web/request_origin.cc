// The cross-site check (see request_origin.h).
#include "web/request_origin.h"

#include <cstring>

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

}  // namespace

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
