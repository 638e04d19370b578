// The reload verdict of a change of the file the broker started on.
#include "broker/config_reload.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The text the broker started on: comment lines, which directiveLines drops, then one directive
// per line. Each line is distinct, so changed() can pick out one line by its first occurrence.
const std::string kStarted =
    "# Mosquitto MQTT Broker S/N: ACCC8E000001\n# Modified: 2026-01-01 10:00:00\n"
    "# DEBUG_LEVEL = 1\n# MOSQUITTO_DEBUG_LEVEL = 4\n"
    "per_listener_settings false\nlistener 1883\nallow_anonymous false\n"
    "password_file localdata/users.txt\nacl_file localdata/acl.txt\nmax_packet_size 5000\n"
    "memory_limit 25000000\nmax_connections 100\npersistence true\n"
    "persistence_location localdata/\nautosave_interval 300\nlog_type information\n";

// kStarted with `from` replaced by `to` (the first occurrence).
std::string changed(const std::string& from, const std::string& to) {
  std::string text = kStarted;
  // `from` must occur in kStarted, or find gives npos and replace throws std::out_of_range.
  // Replacing several lines with fewer removes lines, as the persistence case does.
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Every case is judged against kStarted. Swapping memory_limit and max_connections leaves the
// sorted directive sets equal, so changedLines is empty while the ordered lists differ: that gives
// kRestart. A changed per_listener_settings beside a changed allow_anonymous also gives kRestart,
// because the reloaded change must wait behind the quiet one.
TEST(ConfigReloadTest, VerdictOfEachKindOfChange) {
  const struct {
    const char* name;
    std::string now;
    ReloadVerdict verdict;
  } cases[] = {
      {"unchanged", kStarted, ReloadVerdict::kSame},
      {"only comments, the header's time and line ends",
       changed("# Modified: 2026-01-01 10:00:00\n", "# Modified: 2026-02-02 11:00:00\n# note\n\n") +
           "   \n",
       ReloadVerdict::kSame},
      {"trailing white space and CR", changed("max_connections 100\n", "max_connections 100 \r\n"),
       ReloadVerdict::kSame},
      {"max_connections", changed("max_connections 100", "max_connections 5"), ReloadVerdict::kReload},
      {"memory_limit", changed("memory_limit 25000000", "memory_limit 1000000"), ReloadVerdict::kReload},
      {"allow_anonymous", changed("allow_anonymous false", "allow_anonymous true"),
       ReloadVerdict::kReload},
      {"persistence off with its lines",
       changed("persistence true\npersistence_location localdata/\nautosave_interval 300\n",
               "persistence false\n"),
       ReloadVerdict::kReload},
      {"log type, and a level without one",
       changed("log_type information\n", "log_type all\n"), ReloadVerdict::kReload},
      {"log type removed", changed("log_type information\n", ""), ReloadVerdict::kReload},
      {"several reloaded ones",
       changed("max_connections 100\npersistence true", "max_connections 1\npersistence false"),
       ReloadVerdict::kReload},
      {"listener", changed("listener 1883", "listener 1884"), ReloadVerdict::kRestart},
      {"listener's bind address", changed("listener 1883", "listener 1883 127.0.0.1"),
       ReloadVerdict::kRestart},
      {"max_packet_size", changed("max_packet_size 5000", "max_packet_size 21"),
       ReloadVerdict::kRestart},
      {"a reloaded one beside one that is not",
       changed("max_packet_size 5000\nmemory_limit 25000000", "max_packet_size 21\nmemory_limit 0"),
       ReloadVerdict::kRestart},
      {"per_listener_settings alone", changed("per_listener_settings false", "per_listener_settings true"),
       ReloadVerdict::kRestartQuietly},
      {"per_listener_settings holds back a reloaded one",
       changed("per_listener_settings false\nlistener 1883\nallow_anonymous false",
               "per_listener_settings true\nlistener 1883\nallow_anonymous true"),
       ReloadVerdict::kRestart},
      {"a TLS block added",
       kStarted + "# TLS = on\nlistener 8883\ncertfile c.pem\nkeyfile k.pem\n# ----\n",
       ReloadVerdict::kRestart},
      {"a bridge block added",
       kStarted + "connection central\naddress 10.0.0.1:1883\nlog_type error\n", ReloadVerdict::kRestart},
      {"a disabled bridge block added", kStarted + "# connection central\n# address 10.0.0.1:1883\n",
       ReloadVerdict::kSame},
      {"an operator's directive", kStarted + "retain_available false\n", ReloadVerdict::kRestart},
      {"the same lines in another order",
       changed("memory_limit 25000000\nmax_connections 100", "max_connections 100\nmemory_limit 25000000"),
       ReloadVerdict::kRestart},
  };
  for (const auto& c : cases) {
    // The cast makes a failure print the enumerator's position in ReloadVerdict, from kSame as 0
    // to kRestart as 3. The case name tells which row failed.
    EXPECT_EQ(static_cast<int>(reloadVerdict(kStarted, c.now)), static_cast<int>(c.verdict)) << c.name;
  }
}

// reloadBreaks checks the symmetric difference of the directive lines. Removing
// per_listener_settings therefore counts just like changing it. A changed listener or
// max_connections does not break a reload.
TEST(ConfigReloadTest, OnlyAChangedPerListenerSettingsBreaksAReload) {
  EXPECT_TRUE(reloadBreaks(kStarted, changed("per_listener_settings false", "per_listener_settings true")));
  EXPECT_TRUE(reloadBreaks(kStarted, changed("per_listener_settings false\n", "")));
  EXPECT_FALSE(reloadBreaks(kStarted, kStarted));
  EXPECT_FALSE(reloadBreaks(kStarted, changed("listener 1883", "listener 1884")));
  EXPECT_FALSE(reloadBreaks(kStarted, changed("max_connections 100", "max_connections 5")));
  // A commented-out line is not a directive, so putting one in front of the text changes nothing
  // the broker acts on.
  EXPECT_FALSE(reloadBreaks(kStarted, "# per_listener_settings true\n" + kStarted));
}

}  // namespace
