// The cross-site check of the control interface: a page of another site, open in
// the operator's browser, must not be able to drive the camera with the
// operator's credentials. Pure functions; the FastCGI thread calls them.
#ifndef QEV_WEB_REQUEST_ORIGIN_H_
#define QEV_WEB_REQUEST_ORIGIN_H_

#include <string>

// The headers of a request that tell where it comes from; null when absent.
struct RequestHeaders {
  const char* host = nullptr;
  const char* origin = nullptr;
  const char* secFetchSite = nullptr;
  const char* referer = nullptr;
  const char* userAgent = nullptr;
  const char* accept = nullptr;
};

// True when the browser marks the request as coming from another site: the
// Sec-Fetch-Site header is "cross-site" or "same-site", or an Origin header names
// another scheme-default-adjusted host and port than the Host header ("null" and
// unreadable origins included). Each argument is the header's value, or null
// when the request lacks it; requests without these headers (scripts, curl) and
// same-origin requests are not cross-site. *refused then names what was refused
// for the log: the origin, or the Sec-Fetch-Site value when there is no origin.
bool isCrossSiteRequest(const char* secFetchSite, const char* origin, const char* host,
                        std::string* refused);

// True when the pair `key` changes something: every key of the dispatcher but
// the ones that only read (getStatus, the downloads, info, ...). Unknown keys and
// "name" change nothing.
bool changesState(const char* key);

// Why a request that changes something is refused, for the log; null when it is
// not. On plain http a browser sends neither Origin nor Sec-Fetch-Site with a
// GET, so these hold where isCrossSiteRequest cannot see:
//   - its Referer names another host and port than Host (an unreadable one too);
//   - it comes from a browser (User-Agent "Mozilla/..."), is not a navigation
//     (Accept does not begin with "text/html") and carries no same-origin proof;
//   - in strict mode, it carries no same-origin proof at all.
// Same-origin proof: Origin or Referer naming Host, or Sec-Fetch-Site
// "same-origin" or "none". Scripts (no browser markers) and a URL typed into
// the address bar (a navigation without Referer) pass unless strict.
const char* stateChangeRefusal(const RequestHeaders& headers, bool strict);

#endif  // QEV_WEB_REQUEST_ORIGIN_H_
