// The cross-site check of the control interface: a page of another site, open in
// the operator's browser, must not be able to drive the camera with the
// operator's credentials. Pure functions; the FastCGI thread calls them.
#ifndef QEV_WEB_REQUEST_ORIGIN_H_
#define QEV_WEB_REQUEST_ORIGIN_H_

#include <string>

// True when the browser marks the request as coming from another site: the
// Sec-Fetch-Site header is "cross-site" or "same-site", or an Origin header names
// another scheme-default-adjusted host and port than the Host header ("null" and
// unreadable origins included). Each argument is the header's value, or null
// when the request lacks it; requests without these headers (scripts, curl) and
// same-origin requests are not cross-site. *refused then names what was refused
// for the log: the origin, or the Sec-Fetch-Site value when there is no origin.
bool isCrossSiteRequest(const char* secFetchSite, const char* origin, const char* host,
                        std::string* refused);

#endif  // QEV_WEB_REQUEST_ORIGIN_H_
