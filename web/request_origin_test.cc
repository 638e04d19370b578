// The cross-site check, header combinations as browsers and scripts send them.
#include "web/request_origin.h"

#include <string>

#include "gtest/gtest.h"

namespace {

TEST(RequestOriginTest, Cases) {
  const struct {
    const char* site;
    const char* origin;
    const char* host;
    bool crossSite;
    const char* refused;
  } cases[] = {
      // Scripts and tools send none of these headers.
      {nullptr, nullptr, nullptr, false, ""},
      {nullptr, nullptr, "camera", false, ""},
      // The operator page itself.
      {"same-origin", nullptr, "127.0.0.1:8080", false, ""},
      {"same-origin", "http://127.0.0.1:8080", "127.0.0.1:8080", false, ""},
      {nullptr, "http://Camera.Local", "camera.local:80", false, ""},
      {nullptr, "https://camera", "camera", false, ""},
      {nullptr, "https://camera:443", "camera", false, ""},
      {nullptr, "http://[fe80::1]:8080", "[FE80::1]:8080", false, ""},
      {"none", nullptr, "camera", false, ""},  // typed into the address bar
      {nullptr, "", "camera", false, ""},
      // Another site.
      {"cross-site", nullptr, "127.0.0.1:8080", true, "Sec-Fetch-Site: cross-site"},
      {"same-site", nullptr, "camera", true, "Sec-Fetch-Site: same-site"},
      {"cross-site", "http://127.0.0.1:9090", "127.0.0.1:8080", true, "http://127.0.0.1:9090"},
      {nullptr, "http://127.0.0.1:9090", "127.0.0.1:8080", true, "http://127.0.0.1:9090"},
      {nullptr, "http://evil.example", "camera", true, "http://evil.example"},
      {nullptr, "https://camera", "camera:80", true, "https://camera"},
      {nullptr, "http://camera", "camera:8080", true, "http://camera"},
      {nullptr, "http://camera.evil", "camera", true, "http://camera.evil"},
      {nullptr, "http://camera:80x", "camera:80", true, "http://camera:80x"},
      {nullptr, "null", "camera", true, "null"},
      {nullptr, "file://", "camera", true, "file://"},
      {nullptr, "http://camera", nullptr, true, "http://camera"},
      {nullptr, "http://[::1", "[::1]", true, "http://[::1"},
  };
  // Each case gets a fresh string, so text left by an earlier case cannot make a later ""
  // expectation pass.
  for (const auto& c : cases) {
    std::string refused;
    // Null fields print as "-" because a null pointer cannot be appended to std::string.
    SCOPED_TRACE(std::string(c.site ? c.site : "-") + " " + (c.origin ? c.origin : "-") + " " +
                 (c.host ? c.host : "-"));
    EXPECT_EQ(c.crossSite, isCrossSiteRequest(c.site, c.origin, c.host, &refused));
    EXPECT_EQ(c.refused, refused);
  }
}

// The refusals of requests that change something, as Chromium sends them to a
// camera on plain http (no Sec-Fetch-*, no Origin on a GET) and as scripts do.
TEST(RequestOriginTest, StateChangeRefusals) {
  // A User-Agent beginning "Mozilla/" marks the request as coming from a browser.
  const char* kMozilla = "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0";
  // This Accept value does not begin with "text/html", so the request counts as a subresource
  // load, not a navigation.
  const char* kImage = "image/avif,image/webp,*/*";
  // This Accept value begins with "text/html", so the request counts as a navigation.
  const char* kPage = "text/html,application/xhtml+xml,*/*;q=0.8";
  // The braced RequestHeaders below follow the struct's field order: host, origin, secFetchSite,
  // referer, userAgent, accept.
  const struct {
    const char* what;
    RequestHeaders h;
    // Whether stateChangeRefusal returns non-null with strict off.
    bool refused;        // by default
    bool strictRefused;  // in strict mode
  } cases[] = {
      {"curl", {"camera", nullptr, nullptr, nullptr, "curl/7.88.1", "*/*"}, false, true},
      {"no headers", {}, false, true},
      {"page fetch", {"camera", nullptr, nullptr, "http://camera/local/app/", kMozilla, "*/*"},
       false, false},
      {"page POST", {"camera:8080", "http://camera:8080", nullptr, nullptr, kMozilla, "*/*"},
       false, false},
      {"typed URL", {"camera", nullptr, nullptr, nullptr, kMozilla, kPage}, false, true},
      {"typed URL over https", {"camera", nullptr, "none", nullptr, kMozilla, kPage}, false, false},
      {"img from another site",
       {"camera", nullptr, nullptr, "http://attacker.test/", kMozilla, kImage}, true, true},
      {"form GET from another site",
       {"camera", nullptr, nullptr, "http://attacker.test/x", kMozilla, kPage}, true, true},
      {"referer of another port", {"camera", nullptr, nullptr, "http://camera:81/", kMozilla, kPage},
       true, true},
      {"unreadable referer", {"camera", nullptr, nullptr, "junk", nullptr, nullptr}, true, true},
      {"script with a foreign referer",
       {"camera", nullptr, nullptr, "http://attacker.test/", "curl/7", "*/*"}, true, true},
      {"no-cors fetch, no referrer", {"camera", nullptr, nullptr, nullptr, kMozilla, "*/*"}, true,
       true},
      {"img without referer", {"camera", nullptr, nullptr, nullptr, kMozilla, kImage}, true, true},
      {"navigation, referer suppressed", {"camera", nullptr, nullptr, nullptr, kMozilla, kPage},
       false, true},
      {"same-origin fetch over https",
       {"camera", nullptr, "same-origin", nullptr, kMozilla, "*/*"}, false, false},
  };
  // Every case runs in both modes. For example, curl carries no browser markers and no same-origin
  // proof, so it passes by default and is refused in strict mode.
  for (const auto& c : cases) {
    EXPECT_EQ(c.refused, stateChangeRefusal(c.h, false) != nullptr) << c.what;
    EXPECT_EQ(c.strictRefused, stateChangeRefusal(c.h, true) != nullptr) << c.what;
  }
}

// The check goes by exact names: "addUser" changes state, but the lowercase "adduser" is unknown
// and changes nothing.
TEST(RequestOriginTest, KeysThatChangeState) {
  for (const char* key : {"addUser", "uploadConfigBase64", "mqtt_stop", "saveConfig",
                          "DEBUG_LEVEL", "bridge_remote_password", "allow_anonymous",
                          "setAccess", "uploadAccessBase64", "uploadTlsKeyBase64", "tls_listener"}) {
    EXPECT_TRUE(changesState(key)) << key;
  }
  // The cast is needed because nullptr's own type differs from the decayed literals, and the
  // braced list must deduce one element type.
  for (const char* key : {"getStatus", "getStatusXML", "getConfigXML", "getUsersXML",
                          "getBrokerXML", "getBrokerLog", "getBridgeXML", "downloadConfig",
                          "downloadConfigBase64", "downloadUsers", "downloadUsersBase64", "info",
                          "getAccessXML", "downloadAccess", "getTlsXML", "checkUserName", "name", "adduser", "", static_cast<const char*>(nullptr)}) {
    // The key can be null here, so the message prints "null" in its place.
    EXPECT_FALSE(changesState(key)) << (key ? key : "null");
  }
}

}  // namespace
