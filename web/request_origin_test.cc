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
  for (const auto& c : cases) {
    std::string refused;
    SCOPED_TRACE(std::string(c.site ? c.site : "-") + " " + (c.origin ? c.origin : "-") + " " +
                 (c.host ? c.host : "-"));
    EXPECT_EQ(c.crossSite, isCrossSiteRequest(c.site, c.origin, c.host, &refused));
    EXPECT_EQ(c.refused, refused);
  }
}

}  // namespace
