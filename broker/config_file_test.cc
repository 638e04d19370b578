// The configuration file in both directions: the text saveConfig writes, the
// header levels and settings read back at start-up, and the round trip.
#include "broker/config_file.h"
#include "broker/config_merge.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "broker/broker_manager.h"
#include "broker/setting_table.h"
#include "gtest/gtest.h"
#include "testing/broker_manager_testing.h"
#include "testing/test_support.h"
#include "testing/working_directory_fixture.h"
#include "util/log.h"

namespace {

using testing_support::readFile;
using testing_support::writeFile;

// Splits at '\n' only, so a CR stays at the end of its line and a final "\n" adds no empty
// element; text ending in "\n\n" therefore yields one trailing "" line, the blank line after the
// closing separator.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The defaults written with a known serial number.
class ConfigFileTest : public WorkingDirectoryTest {
 protected:
  // The serial number set here is what the header's first line carries; managers built without one
  // write "S/N: " with nothing after it.
  ConfigFileTest() { manager_.setSerialNumber("ACCC8E0F1234"); }

  BrokerManager manager_;
};

// Both flags start true so the checks after the save can tell that saveConfig clears saveRequired
// and leaves restartRequired alone.
TEST_F(ConfigFileTest, DefaultsWriteTheWholeFormatLineByLine) {
  BrokerManagerTesting::saveRequired(manager_) = true;
  BrokerManagerTesting::restartRequired(manager_) = true;
  // The two clock readings bracket the save, so the "# Modified:" stamp, read back to a time_t,
  // must fall between them.
  time_t before = time(nullptr);
  ASSERT_TRUE(manager_.saveConfig());
  time_t after = time(nullptr);

  const std::string text = readFile("localdata/mosquitto.conf");
  const std::vector<std::string> expected = {
      "# Mosquitto MQTT Broker S/N: ACCC8E0F1234",
      "",  // "# Modified: ...", checked below
      "# DEBUG_LEVEL = 1",
      "# MOSQUITTO_DEBUG_LEVEL = 4",
      "# ----------------------------------------------",
      "",
      "per_listener_settings false",
      "listener 1883",
      "allow_anonymous false",
      "password_file localdata/users.txt",
      "acl_file localdata/acl.txt",
      "max_packet_size 5000",
      "memory_limit 25000000",
      "max_connections 100",
      "persistence true",
      "persistence_location localdata/",
      "autosave_interval 300",
      "log_type information",
      "# ----------------------------------------------",
      "",
  };
  // The line count is compared first, so a missing or extra line fails here with the whole text,
  // before any line-by-line mismatch.
  std::vector<std::string> lines = splitLines(text);
  ASSERT_EQ(lines.size(), expected.size()) << text;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Index 1 is the Modified line, whose text depends on the clock; it gets its own
    // field-by-field check below.
    if (i == 1) continue;
    EXPECT_EQ(lines[i], expected[i]) << "line " << i + 1;
  }
  // The file ends with the closing separator followed by one empty line, hence two newlines at the
  // very end.
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");

  // "# Modified: YYYY-MM-DD HH:MM:SS", every field zero-padded.
  const std::string& modified = lines[1];
  // 31 is the 12 characters of "# Modified: " plus the 19 of "YYYY-MM-DD HH:MM:SS".
  ASSERT_EQ(modified.size(), 31u) << modified;
  EXPECT_EQ(modified.substr(0, 12), "# Modified: ");
  for (size_t i = 12; i < modified.size(); ++i) {
    // From offset 12: year at 12..15, '-' at 16, month, '-' at 19, day, ' ' at 22, hour, ':' at
    // 25, minute, ':' at 28, seconds at 29..30; 0 marks a position that must hold a digit.
    const char separator = i == 16 || i == 19 ? '-' : i == 22 ? ' ' : i == 25 || i == 28 ? ':' : 0;
    if (separator) {
      EXPECT_EQ(modified[i], separator) << modified;
    } else {
      EXPECT_TRUE(isdigit(static_cast<unsigned char>(modified[i]))) << modified;
    }
  }
  struct tm written = {};
  // strptime starts right after "# Modified: " and fails on any field it cannot parse, which stops
  // the case before mktime.
  ASSERT_TRUE(strptime(modified.c_str() + 12, "%Y-%m-%d %H:%M:%S", &written)) << modified;
  // -1 lets mktime decide whether daylight saving applies, so the fields, read as local time,
  // convert back to the second they were written.
  written.tm_isdst = -1;
  time_t stamp = mktime(&written);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  // A successful save clears saveRequired but must leave restartRequired as it was set above.
  EXPECT_FALSE(manager_.saveRequired());
  EXPECT_TRUE(manager_.restartRequired()) << "saveConfig must not touch restartRequired";
}

// Levels 1 to 5 each select one log_type word; 0, 6, 7 and -1 select none, yet the header still
// records the level as given.
TEST_F(ConfigFileTest, BrokerDebugLevelSelectsTheLogTypeLine) {
  const struct {
    int32_t level;
    const char* line;  // nullptr: no log_type line
  } cases[] = {
      {0, nullptr},          {1, "log_type error"}, {2, "log_type warning"},
      {3, "log_type notice"}, {4, "log_type information"}, {5, "log_type all"},
      {6, nullptr},          {7, nullptr},          {-1, nullptr},
  };
  for (const auto& c : cases) {
    BrokerManagerTesting::settings(manager_).brokerDebugLevel = c.level;
    ASSERT_TRUE(manager_.saveConfig());
    std::vector<std::string> lines = splitLines(readFile("localdata/mosquitto.conf"));
    SCOPED_TRACE("broker debug level " + std::to_string(c.level));
    EXPECT_EQ(lines[3], "# MOSQUITTO_DEBUG_LEVEL = " + std::to_string(c.level));
    // 20 lines with a log_type line, 19 without; nothing else in the file depends on the broker
    // level.
    ASSERT_EQ(lines.size(), c.line ? 20u : 19u);
    // These indices stay fixed whatever the level, showing that log_type, when present, comes
    // after autosave_interval and replaces nothing before it.
    EXPECT_EQ(lines[13], "max_connections 100");
    EXPECT_EQ(lines[16], "autosave_interval 300");
    if (c.line) {
      // The log_type line, when written, sits at index 17, right before the closing separator and
      // the blank line.
      EXPECT_EQ(lines[17], c.line);
    }
    EXPECT_EQ(lines[lines.size() - 2], "# ----------------------------------------------");
    EXPECT_EQ(lines.back(), "");
  }
}

TEST_F(ConfigFileTest, WritesTheCurrentSettingsAndDebugLevel) {
  debugLevel = 0;  // also silences the trace line
  // A manager built from options alone has no serial number, and its password file path contains a
  // space, which is written as it stands.
  BrokerManagerOptions options;
  options.usersPath = "other/users file.txt";
  BrokerManager manager(options);
  BrokerSettings& settings = BrokerManagerTesting::settings(manager);
  // Each numeric value is the low end of its range except the listener (1884, where kListenerRange
  // starts at 1025); every flag is the opposite of its default.
  settings.perListenerSettings = true;
  settings.allowAnonymous = true;
  settings.listener = 1884;
  settings.maxPacketSize = 21;
  settings.memoryLimit = 0;
  settings.maxConnections = -1;
  settings.persistence = false;
  ASSERT_TRUE(manager.saveConfig());
  std::vector<std::string> lines = splitLines(readFile("localdata/mosquitto.conf"));
  // 18 lines: persistence off drops persistence_location and autosave_interval from the 20 of the
  // defaults.
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[0], "# Mosquitto MQTT Broker S/N: ");
  EXPECT_EQ(lines[2], "# DEBUG_LEVEL = 0");
  EXPECT_EQ(lines[6], "per_listener_settings true");
  EXPECT_EQ(lines[7], "listener 1884");
  EXPECT_EQ(lines[8], "allow_anonymous true");
  // The path goes onto the line verbatim, space included, with no quoting.
  EXPECT_EQ(lines[9], "password_file other/users file.txt");
  EXPECT_EQ(lines[10], "acl_file localdata/acl.txt");
  EXPECT_EQ(lines[11], "max_packet_size 21");
  EXPECT_EQ(lines[12], "memory_limit 0");
  EXPECT_EQ(lines[13], "max_connections -1");
  EXPECT_EQ(lines[14], "persistence false");
}

TEST_F(ConfigFileTest, TraceLineOnlyFromLevelFive) {
  debugLevel = 4;
  ASSERT_TRUE(manager_.saveConfig());
  // At level 4 the save logs nothing; the "Write config file" trace appears only from level 5.
  EXPECT_TRUE(log_.empty());
  debugLevel = 5;
  ASSERT_TRUE(manager_.saveConfig());
  EXPECT_TRUE(logged("qev_mosquitto/saveConfig: Write config file: localdata/mosquitto.conf"));
}

TEST_F(ConfigFileTest, FailedWriteKeepsTheOldFileAndReportsIt) {
  const std::string old = "# an older file\nlistener 2000\n";
  writeFile("localdata/mosquitto.conf", old);

  // A read-only localdata: the file must not be touched and nothing may be left behind.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod("localdata", 0555), 0);
    BrokerManagerTesting::saveRequired(manager_) = true;
    EXPECT_FALSE(manager_.saveConfig());
    // Write access comes back before the checks, so the fixture's directory is usable again
    // whatever they find.
    chmod("localdata", 0755);
    EXPECT_EQ(readFile("localdata/mosquitto.conf"), old);
    // A failed save leaves saveRequired set, so the change is still pending.
    EXPECT_TRUE(manager_.saveRequired());
    EXPECT_TRUE(logged("qev_mosquitto/saveConfig: Can't write config file: localdata/mosquitto.conf"));
    EXPECT_FALSE(logged("qev_mosquitto/saveConfig: Write config file: localdata/mosquitto.conf"));
    std::string listing;
    // The listing shows only the old file, so a failed write leaves no temporary or partial file
    // in the directory.
    ASSERT_EQ(testing_support::runCommand({"ls", "-A", "localdata"}, &listing), 0);
    EXPECT_EQ(listing, "mosquitto.conf\n");
  }

  // A missing localdata directory.
  log_.clear();
  BrokerManagerOptions options;
  options.configPath = "missing/mosquitto.conf";
  // This manager is given the serial number and a path whose directory does not exist; the write
  // fails without touching localdata's file.
  BrokerManager missing(options, "ACCC8E0F1234");
  BrokerManagerTesting::saveRequired(missing) = true;
  EXPECT_FALSE(missing.saveConfig());
  EXPECT_TRUE(missing.saveRequired());
  EXPECT_TRUE(logged("qev_mosquitto/saveConfig: Can't write config file: missing/mosquitto.conf"));
  EXPECT_EQ(readFile("localdata/mosquitto.conf"), old);

  // At debug level 0 the failure is still reported by the result, silently.
  log_.clear();
  // At level 0 the failure message is not logged; only the false result reports it.
  debugLevel = 0;
  EXPECT_FALSE(missing.saveConfig());
  EXPECT_TRUE(log_.empty());
}

// What a save writes is what the next start reads: every setting and both
// levels. Values outside the setters' ranges are written but not taken back
// (the built-in memory_limit 25000000 excepted), nor are levels above 5.
TEST_F(ConfigFileTest, RoundTripTable) {
  // persistence defaults to true, so only the "all changed" row needs to pass false.
  auto make = [](int32_t listener, int32_t packet, int32_t memory, int32_t connections,
                 bool perListener, bool anonymous, int32_t brokerLevel, bool persist = true) {
    BrokerSettings s;
    s.listener = listener;
    s.maxPacketSize = packet;
    s.memoryLimit = memory;
    s.maxConnections = connections;
    s.perListenerSettings = perListener;
    s.allowAnonymous = anonymous;
    s.brokerDebugLevel = brokerLevel;
    s.persistence = persist;
    return s;
  };
  // All eight fields go into one string so a mismatch shows every value at once; the flags appear
  // as 0 or 1.
  auto text = [](const BrokerSettings& s) {
    return std::to_string(s.listener) + " " + std::to_string(s.maxPacketSize) + " " +
           std::to_string(s.memoryLimit) + " " + std::to_string(s.maxConnections) + " " +
           std::to_string(s.perListenerSettings) + " " + std::to_string(s.allowAnonymous) + " " +
           std::to_string(s.brokerDebugLevel) + " " + std::to_string(s.persistence);
  };
  // In "outside the setters' ranges", 80 is below 1025, 20 below 21 and 70000 above 65534, so the
  // defaults 1883, 5000 and 100 come back, while memory_limit 25000000, though above 24999999, is
  // the built-in default and is taken; level 6 and a header level 9 leave 4 and 1.
  const struct {
    const char* name;
    BrokerSettings written;
    int32_t level;
    BrokerSettings read;  // from a file read into default settings
    int32_t levelRead;    // the debug level was 1 before the read
  } cases[] = {
      {"defaults", BrokerSettings(), 1, BrokerSettings(), 1},
      {"all changed", make(1884, 21, 0, -1, true, true, 5, false), 5,
       make(1884, 21, 0, -1, true, true, 5, false), 5},
      {"highest in range", make(65534, 65534, 24999999, 65534, false, true, 0), 0,
       make(65534, 65534, 24999999, 65534, false, true, 0), 0},
      {"outside the setters' ranges", make(80, 20, 25000000, 70000, true, false, 1), 2,
       make(1883, 5000, 25000000, 100, true, false, 1), 2},
      {"int32 limits", make(INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN, false, false, 3), 4,
       make(1883, 5000, 25000000, 100, false, false, 3), 4},
      {"just outside", make(1024, 65535, -1, -2, false, false, 3), 4,
       make(1883, 5000, 25000000, 100, false, false, 3), 4},
      {"levels above 5 not taken", make(1883, 5000, 25000000, 100, false, false, 6), 9,
       BrokerSettings(), 1},
      {"negative broker level not taken", make(1883, 5000, 25000000, 100, false, false, -1), 0,
       BrokerSettings(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFileHeader header;
    header.serialNumber = "ACCC8E0F1234";
    header.debugLevel = c.level;
    header.modified = time(nullptr);
    // Later rows save over the file the previous row wrote, so this also shows that merging a
    // daemon-written file yields exactly the fresh text.
    ASSERT_TRUE(saveConfigFile("localdata/mosquitto.conf", c.written, "localdata/users.txt", header));
    EXPECT_EQ(readFile("localdata/mosquitto.conf"),
              configFileText(c.written, "localdata/users.txt", header));
    // Reset to 1 before each read, which is what levelRead assumes for rows whose header level is
    // not taken.
    debugLevel = 1;
    BrokerSettings read;
    EXPECT_TRUE(loadConfigFile("localdata/mosquitto.conf", &read));
    EXPECT_EQ(text(read), text(c.read));
    EXPECT_EQ(debugLevel.load(), c.levelRead);
  }
}

// A save replaces only the daemon's own lines. Everything else in the file (a
// bind address, other directives, comments, CR LF ends, further listener
// blocks, a last line without its end) stays byte for byte in its place; a
// file the daemon wrote itself comes out exactly as written afresh.
TEST_F(ConfigFileTest, SaveKeepsTheOperatorsLines) {
  BrokerSettings settings;
  settings.listener = 1999;
  ConfigFileHeader header;
  header.serialNumber = "SN";
  header.debugLevel = 1;
  header.modified = 86400;
  // The fresh text is the reference; its Modified line is copied out below because its wording
  // depends on the local time zone.
  const std::string fresh = configFileText(settings, "localdata/users.txt", header);
  const std::string modified = splitLines(fresh)[1] + "\n";
  // head is the header's four lines without the separator; merged files that lacked a separator do
  // not gain one.
  const std::string head = "# Mosquitto MQTT Broker S/N: SN\n" + modified +
                           "# DEBUG_LEVEL = 1\n# MOSQUITTO_DEBUG_LEVEL = 4\n";
  const std::string rest =
      "allow_anonymous false\npassword_file localdata/users.txt\nacl_file localdata/acl.txt\n"
      "max_packet_size 5000\nmemory_limit 25000000\n";
  // A file without them gains the store's lines right behind max_connections.
  const std::string persist =
      "persistence true\npersistence_location localdata/\nautosave_interval 300\n";
  BrokerSettings other;
  other.listener = 2500;
  other.allowAnonymous = true;
  other.maxConnections = -1;
  ConfigFileHeader otherHeader = header;
  otherHeader.serialNumber = "OLD";
  otherHeader.debugLevel = 5;
  otherHeader.modified = 0;
  // silent and other write no log_type line, and other's listener, anonymity and connection limit
  // all differ from settings, so every daemon line of that old file must be rewritten.
  BrokerSettings silent = other;
  silent.brokerDebugLevel = 0;  // no log_type line
  BrokerSettings level5 = settings;
  level5.brokerDebugLevel = 5;
  const struct {
    const char* name;
    std::string old;
    std::string expected;
  } cases[] = {
      {"missing or empty", "", fresh},
      {"written by the daemon", configFileText(other, "localdata/users.txt", otherHeader), fresh},
      {"written without a log_type line", configFileText(silent, "x", otherHeader), fresh},
      {"log_type line goes at a level without one",
       fresh, configFileText(silent, "localdata/users.txt", header)},
      {"an uploaded file keeps its bind address and directive",
       "listener 28883 127.0.0.1\nmax_queued_messages 10\n",
       head + "per_listener_settings false\nlistener 1999 127.0.0.1\n" + rest +
           "max_connections 100\n" + persist + "log_type information\nmax_queued_messages 10\n"},
      {"comments, CR LF, blank lines and a last line without its end",
       "# my notes\r\nlistener 1883 ::1\r\n\r\nmax_connections 5\r\nsys_interval 10\r\n# end",
       head + "# my notes\r\nper_listener_settings false\nlistener 1999 ::1\r\n\r\n"
              "max_connections 100\r\n" + persist + rest +
              "log_type information\nsys_interval 10\r\n# end"},
      {"a second listener block is left whole",
       "listener 1883\nallow_anonymous true\nlistener 8883 0.0.0.0\nallow_anonymous true\n"
       "max_connections 3\nlog_type all\n",
       head + "per_listener_settings false\nlistener 1999\nallow_anonymous false\n"
              "password_file localdata/users.txt\nacl_file localdata/acl.txt\n"
              "max_packet_size 5000\nmemory_limit 25000000\n"
              "max_connections 100\n" + persist + "log_type information\nlistener 8883 0.0.0.0\n"
              "allow_anonymous true\nmax_connections 3\nlog_type all\n"},
      {"repeats that would override go, further log_type lines stay",
       "listener 1883\nmax_connections 5\nmax_connections 6\nlog_type error\nlog_type warning\n",
       head + "per_listener_settings false\nlistener 1999\nmax_connections 100\n" + persist +
              "log_type information\n" + rest + "log_type warning\n"},
      {"header lines in place, missing ones after them",
       "# Mosquitto MQTT Broker S/N: OLD\n# a note\n# DEBUG_LEVEL = 3\n# DEBUG_LEVELS: see above\n"
       "listener 1883\n",
       "# Mosquitto MQTT Broker S/N: SN\n# a note\n# DEBUG_LEVEL = 1\n" + modified +
           "# MOSQUITTO_DEBUG_LEVEL = 4\n# DEBUG_LEVELS: see above\nper_listener_settings false\n"
           "listener 1999\n" + rest + "max_connections 100\n" + persist +
           "log_type information\n"},
      {"includes and bridges after the daemon's part",
       fresh + "include_dir /etc/mosquitto/conf.d\nconnection central\naddress 10.0.0.1:1883\n",
       configFileText(level5, "localdata/users.txt", header) +
           "include_dir /etc/mosquitto/conf.d\nconnection central\naddress 10.0.0.1:1883\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two rows merge with settings other than the common ones; every other row saves settings.
    const BrokerSettings& saved =
        std::string(c.name) == "log_type line goes at a level without one" ? silent
        : std::string(c.name) == "includes and bridges after the daemon's part" ? level5
                                                                             : settings;
    EXPECT_EQ(mergeConfigText(c.old, saved, "localdata/users.txt", header), c.expected);
  }
  // Through saveConfigFile, and what it keeps reads back to the same settings.
  writeFile("localdata/mosquitto.conf", cases[4].old);
  ASSERT_TRUE(saveConfigFile("localdata/mosquitto.conf", settings, "localdata/users.txt", header));
  EXPECT_EQ(readFile("localdata/mosquitto.conf"), cases[4].expected);
  BrokerSettings read;
  EXPECT_TRUE(loadConfigFile("localdata/mosquitto.conf", &read));
  // The listener line carries a bind address too, and the port is still read back.
  EXPECT_EQ(read.listener, 1999);
}

// The store's lines follow the setting: three lines behind max_connections
// while on, "persistence false" alone while off; the broker refuses a second
// persistence_location, so one the operator put after the daemon's part keeps
// the daemon's out.
TEST_F(ConfigFileTest, PersistenceLinesFollowTheSetting) {
  ConfigFileHeader header;
  header.serialNumber = "SN";
  header.modified = 86400;
  const std::string users = "localdata/users.txt";
  BrokerSettings on;
  BrokerSettings off;
  off.persistence = false;
  const std::string onText = configFileText(on, users, header);
  const std::string offText = configFileText(off, users, header);
  // head is everything before the first separator, the header's four lines.
  const std::string head = onText.substr(0, onText.find("# ---"));
  const std::string separator = "# ----------------------------------------------\n\n";
  const std::string directives =
      "per_listener_settings false\nlistener 1883\nallow_anonymous false\n"
      "password_file localdata/users.txt\nacl_file localdata/acl.txt\nmax_packet_size 5000\n"
      "memory_limit 25000000\nmax_connections 100\n";
  const std::string end = "log_type information\n" + separator;
  const struct {
    const char* name;
    std::string old;
    const BrokerSettings& saved;
    std::string expected;
  } cases[] = {
      {"on", "", on,
       head + separator + directives +
           "persistence true\npersistence_location localdata/\nautosave_interval 300\n" + end},
      {"off", "", off, head + separator + directives + "persistence false\n" + end},
      {"switched off: the store's lines go", onText, off, offText},
      {"switched on", offText, on, onText},
      {"the operator's location and interval give way to the daemon's",
       "listener 1883\npersistence_location /var/lib/mosquitto/\nautosave_interval 60\n"
       "persistence false\n",
       on,
       head + "per_listener_settings false\nlistener 1883\npersistence_location localdata/\n"
              "autosave_interval 300\npersistence true\nallow_anonymous false\n"
              "password_file localdata/users.txt\nacl_file localdata/acl.txt\n"
              "max_packet_size 5000\nmemory_limit 25000000\nmax_connections 100\n"
              "log_type information\n"},
      {"a location after a second listener block keeps the daemon's out",
       "listener 1883\nlistener 8883\npersistence_location /data/\n", on,
       head + directives + "persistence true\nautosave_interval 300\nlog_type information\n"
              "listener 8883\npersistence_location /data/\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mergeConfigText(c.old, c.saved, users, header), c.expected);
  }
}

TEST_F(ConfigFileTest, SaveWritesTheBridgeBlockAfreshAtTheEnd) {
  ConfigFileHeader header;
  header.serialNumber = "SN";
  header.debugLevel = 1;
  header.modified = 86400;
  BrokerSettings bridged;
  bridged.bridge.enabled = true;
  bridged.bridge.address = "central.example";
  bridged.bridge.remotePassword = "secret";
  bridged.bridge.topics = {BridgeTopic{"cam/#", "out", 1, "", ""}};
  BrokerSettings moved = bridged;
  moved.bridge.port = 8883;
  moved.bridge.enabled = false;
  // The client id differs from the default, so the read-back comparison at the end also covers a
  // non-default id.
  moved.bridge.clientId = "cam-7";  // a default one reads back as written
  const BrokerSettings none;
  const std::string users = "localdata/users.txt";
  const std::string own = configFileText(bridged, users, header);
  const std::string plain = configFileText(none, users, header);
  // The fresh text with a bridge starts with the text without one, so the bridge's block is
  // exactly the suffix taken below.
  ASSERT_EQ(own.compare(0, plain.size(), plain), 0) << own;
  const std::string block = own.substr(plain.size());
  // The foreign lines carry a CR LF and a comment, to show both survive when the block around them
  // is removed or moved.
  const std::string foreign = "max_queued_messages 10\r\n# the operator's\n";
  const struct {
    const char* name;
    std::string old;
    const BrokerSettings& saved;
    std::string expected;
  } cases[] = {
      {"the daemon's own file stays as it is", own, bridged, own},
      {"a changed bridge replaces the block, foreign lines stay",
       plain + foreign + block + "sys_interval 10\n", moved,
       plain + foreign + "sys_interval 10\n" + configFileText(moved, users, header).substr(plain.size())},
      {"no bridge leaves no trace of it", plain + block + foreign, none, plain + foreign},
      {"a file without a block gains one at the end", plain + "sys_interval 10", bridged,
       plain + "sys_interval 10\n" + block},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mergeConfigText(c.old, c.saved, users, header), c.expected);
  }
  // What a save keeps reads back to the same bridge.
  writeFile("localdata/mosquitto.conf", cases[1].old);
  ASSERT_TRUE(saveConfigFile("localdata/mosquitto.conf", moved, users, header));
  BrokerSettings read;
  EXPECT_TRUE(loadConfigFile("localdata/mosquitto.conf", &read));
  // The whole bridge comes back equal, disabled state and port 8883 included.
  EXPECT_TRUE(read.bridge == moved.bridge);
}

// A level needs exactly "# " before its key; optional spaces or tabs around '='; digits only,
// leading zeros allowed; values above 5 are ignored; a number beyond int32 makes loadConfig return
// false and stop, so later lines are not applied.
TEST_F(ConfigFileTest, HeaderLevels) {
  const struct {
    const char* name;
    std::string text;
    bool result;
    int32_t level;
    int32_t brokerLevel;
  } cases[] = {
      {"as written", "# DEBUG_LEVEL = 3\n# MOSQUITTO_DEBUG_LEVEL = 2\n", true, 3, 2},
      {"no spaces around =", "# DEBUG_LEVEL=3\n", true, 3, 4},
      {"tabs and spaces around =", "# DEBUG_LEVEL \t= \t2\n", true, 2, 4},
      {"text around", "x # DEBUG_LEVEL = 3 y\nabc# MOSQUITTO_DEBUG_LEVEL =5!\n", true, 3, 5},
      {"no space after #", "#DEBUG_LEVEL = 3\n#MOSQUITTO_DEBUG_LEVEL = 2\n", true, 1, 4},
      {"two spaces after #", "#  DEBUG_LEVEL = 3\n", true, 1, 4},
      {"space before =", "# DEBUG_LEVEL x= 3\n", true, 1, 4},
      {"no number", "# DEBUG_LEVEL = x3\n# DEBUG_LEVEL =\n", true, 1, 4},
      {"negative", "# DEBUG_LEVEL = -3\n", true, 1, 4},
      {"CR LF", "# S/N\r\n# DEBUG_LEVEL = 2\r\n# MOSQUITTO_DEBUG_LEVEL = 3\r\n\r\n", true, 2, 3},
      {"leading zero", "# DEBUG_LEVEL = 05\n# MOSQUITTO_DEBUG_LEVEL = 00\n", true, 5, 0},
      {"zero", "# DEBUG_LEVEL = 0\n", true, 0, 4},
      {"six ignored", "# DEBUG_LEVEL = 6\n# MOSQUITTO_DEBUG_LEVEL = 6\n", true, 1, 4},
      {"largest int ignored", "# DEBUG_LEVEL = 2147483647\n", true, 1, 4},
      {"last line wins", "# DEBUG_LEVEL = 2\n# DEBUG_LEVEL = 3\n", true, 3, 4},
      {"later out of range ignored", "# DEBUG_LEVEL = 3\n# DEBUG_LEVEL = 9\n", true, 3, 4},
      {"first match in a line", "# DEBUG_LEVEL = 9 # DEBUG_LEVEL = 2\n", true, 1, 4},
      {"broker key feeds only its own", "# MOSQUITTO_DEBUG_LEVEL = 2\n", true, 1, 2},
      {"eleven nines stop the read",
       "# DEBUG_LEVEL = 2\n# MOSQUITTO_DEBUG_LEVEL = 99999999999\n# DEBUG_LEVEL = 3\n"
       "# MOSQUITTO_DEBUG_LEVEL = 1\n",
       false, 2, 4},
      {"one past int stops", "# DEBUG_LEVEL = 2147483648\n", false, 1, 4},
      {"no newline at end", "# DEBUG_LEVEL = 4", true, 4, 4},
      {"empty file", "", true, 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager and level 1 per row, so the expected values are the defaults plus only what
    // that row's text sets.
    BrokerManager manager;
    debugLevel = 1;
    writeFile("localdata/mosquitto.conf", c.text);
    writeFile("localdata/users.txt", "");
    EXPECT_EQ(manager.loadConfig(), c.result);
    EXPECT_EQ(debugLevel.load(), c.level);
    EXPECT_EQ(manager.settings().brokerDebugLevel, c.brokerLevel);
  }
}

// After a restart the daemon must report, and save again, the settings the
// broker runs with; otherwise the next save of anything reverts them.
TEST_F(ConfigFileTest, SettingsAreReadBackFromTheFile) {
  // Reading accepts one space-separated value per directive, plus a bind address on listener, with
  // trailing blanks and CR allowed; a line with a leading space, a sign, a second value, or a flag
  // other than lower-case true or false is ignored.
  const struct {
    const char* name;
    std::string text;
    std::string configXml;
  } cases[] = {
      {"as saved",
       "per_listener_settings true\nlistener 8883\nallow_anonymous true\n"
       "password_file localdata/users.txt\nmax_packet_size 250\nmemory_limit 0\n"
       "max_connections -1\nlog_type all\n",
       "<listener>8883</listener><max_packet_size>250</max_packet_size><memory_limit>0"
       "</memory_limit><max_connections>-1</max_connections><restart_required>false"
       "</restart_required><per_listener_settings>true</per_listener_settings>"
       "<allow_anonymous>true</allow_anonymous><persistence>true</persistence>"},
      {"CR LF, trailing blanks, last line wins, outside the setters' ranges not taken",
       "listener 1884 127.0.0.1\r\nmax_connections 7 \r\nmemory_limit 25000000\r\n"
       "max_connections 70000\r\nmax_packet_size 20\r\n",
       "<listener>1884</listener><max_packet_size>5000</max_packet_size><memory_limit>25000000"
       "</memory_limit><max_connections>7</max_connections><restart_required>false"
       "</restart_required><per_listener_settings>false</per_listener_settings>"
       "<allow_anonymous>false</allow_anonymous><persistence>true</persistence>"},
      {"ignored: malformed, out of int32, other words",
       "max_connections 5 6\nmax_packet_size 2147483648\nmemory_limit -\nmax_connections +5\n"
       "allow_anonymous yes\nallow_anonymous TRUE\nper_listener_settings 1\n#listener 1884\n"
       "listeners 1884\n listener 1884\nlistener 18a\n",
       "<listener>1883</listener><max_packet_size>5000</max_packet_size><memory_limit>25000000"
       "</memory_limit><max_connections>100</max_connections><restart_required>false"
       "</restart_required><per_listener_settings>false</per_listener_settings>"
       "<allow_anonymous>false</allow_anonymous><persistence>true</persistence>"},
      {"malformed listener lines",
       "listener\nmax_connections 9\n", "<listener>1883</listener><max_packet_size>5000"
       "</max_packet_size><memory_limit>25000000</memory_limit><max_connections>9"
       "</max_connections><restart_required>false</restart_required><per_listener_settings>false"
       "</per_listener_settings><allow_anonymous>false</allow_anonymous>"
       "<persistence>true</persistence>"},
      {"persistence off; a value other than true or false is not taken",
       "persistence false\npersistence on\n",
       "<listener>1883</listener><max_packet_size>5000</max_packet_size><memory_limit>25000000"
       "</memory_limit><max_connections>100</max_connections><restart_required>false"
       "</restart_required><per_listener_settings>false</per_listener_settings>"
       "<allow_anonymous>false</allow_anonymous><persistence>false</persistence>"},
      {"a second listener block is the operator's",
       "listener 1884\nmax_connections 7\nlistener 1885\nmax_connections 8\nallow_anonymous true\n",
       "<listener>1884</listener><max_packet_size>5000</max_packet_size><memory_limit>25000000"
       "</memory_limit><max_connections>7</max_connections><restart_required>false"
       "</restart_required><per_listener_settings>false</per_listener_settings>"
       "<allow_anonymous>false</allow_anonymous><persistence>true</persistence>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerManager manager;
    writeFile("localdata/mosquitto.conf", c.text);
    writeFile("localdata/users.txt", "");
    EXPECT_TRUE(manager.loadConfig());
    EXPECT_EQ(manager.buildConfigXml(), c.configXml);
    // Reading the file back does not mark the settings as needing a save.
    EXPECT_FALSE(manager.saveRequired());
  }

  // What a save writes comes back unchanged at the next start.
  BrokerManagerOptions saved;
  saved.configPath = "localdata/saved.conf";
  BrokerManager before(saved);
  // The settings are set through the setting rows, as the web does, before a save to a separate
  // file that a second manager then reads.
  before.setSetting(*findSettingRow("listener"), 2000);
  before.setSetting(*findSettingRow("max_packet_size"), 21);
  before.setSetting(*findSettingRow("allow_anonymous"), true);
  before.setSetting(*findSettingRow("persistence"), false);
  ASSERT_TRUE(before.saveConfig());
  BrokerManager after(saved);
  EXPECT_TRUE(after.loadConfig());
  EXPECT_EQ(after.settings().listener, 2000);
  EXPECT_EQ(after.settings().maxPacketSize, 21);
  EXPECT_TRUE(after.settings().allowAnonymous);
  EXPECT_FALSE(after.settings().persistence);
}

// Long runs of digits or spaces must not crash the reader (an uploaded file may
// hold anything).
TEST_F(ConfigFileTest, VeryLongHeaderRuns) {
  writeFile("localdata/users.txt", "");
  writeFile("localdata/mosquitto.conf", "# DEBUG_LEVEL" + std::string(200000, ' ') + "=" +
                                            std::string(200000, '\t') + "3\n");
  EXPECT_TRUE(manager_.loadConfig());
  EXPECT_EQ(debugLevel.load(), 3);

  // 200000 digits exceed int32: the read fails and the broker level keeps its default 4.
  writeFile("localdata/mosquitto.conf",
            "# MOSQUITTO_DEBUG_LEVEL = " + std::string(200000, '1') + "\n");
  EXPECT_FALSE(manager_.loadConfig());
  EXPECT_EQ(manager_.settings().brokerDebugLevel, 4);

  // The key is found after the long run of '#', and its value is '0' followed by 200000 fives,
  // which overflows and fails the read.
  writeFile("localdata/mosquitto.conf",
            std::string(200000, '#') + "# MOSQUITTO_DEBUG_LEVEL = 0" + std::string(200000, '5'));
  EXPECT_FALSE(manager_.loadConfig());
}

TEST_F(ConfigFileTest, LogLinesFollowTheLevelReadSoFar) {
  writeFile("localdata/users.txt", "");
  // The first two lines are read below level 5 and not logged as read lines; the change to 5 is
  // logged, and from then on each line is logged, with a trailing space, before its own change.
  writeFile("localdata/mosquitto.conf",
            "# first\n# DEBUG_LEVEL = 5\n# MOSQUITTO_DEBUG_LEVEL = 3\nlistener 1999\n");
  ASSERT_TRUE(manager_.loadConfig());
  const std::vector<std::string> expected = {
      "Change DEBUG_LEVEL=5",
      "qev_mosquitto/loadConfig: Read config line: # MOSQUITTO_DEBUG_LEVEL = 3 ",
      "Change MOSQUITTO_DEBUG_LEVEL=3",
      "qev_mosquitto/loadConfig: Read config line: listener 1999 ",
  };
  EXPECT_EQ(log_, expected);

  // Level 1 stored: nothing at all.
  log_.clear();
  debugLevel = 1;
  writeFile("localdata/mosquitto.conf", "# DEBUG_LEVEL = 1\n# MOSQUITTO_DEBUG_LEVEL = 5\n");
  ASSERT_TRUE(manager_.loadConfig());
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(debugLevel.load(), 1);
  EXPECT_EQ(manager_.settings().brokerDebugLevel, 5);
}

// Listeners may be indented and separated by tabs or several spaces; a "port" line counts as the
// default listener and comes first with the file's bind_address; ports 0, -1, 65536, non-numeric
// or missing, and commented or look-alike keys are left out.
TEST(ConfigListenersTest, EveryTcpListenerOfTheFile) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::pair<int, std::string>> listeners;
  } cases[] = {
      {"the daemon's own file", "# comment\nlistener 1883\nallow_anonymous false\n", {{1883, ""}}},
      {"several, with bind addresses",
       "listener 1883 0.0.0.0\r\nlistener 8883 192.168.0.90\n\tlistener  9001\tlocalhost\n",
       {{1883, "0.0.0.0"}, {8883, "192.168.0.90"}, {9001, "localhost"}}},
      {"default listener first, with its bind address",
       "listener 8883\nport 1884\nbind_address 127.0.0.1\n", {{1884, "127.0.0.1"}, {8883, ""}}},
      {"unix socket, bad and missing ports, comments and look-alikes",
       "listener 0 /tmp/mqtt.sock\nlistener 65536\nlistener 18x3\nlistener\n#listener 1885\n"
       "listeners 1886\nlistener -1\n",
       {}},
      {"no line end at the end", "listener 1887", {{1887, ""}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<int, std::string>> found;
    for (const BrokerListener& listener : brokerListeners(c.text)) {
      found.emplace_back(listener.port, listener.address);
    }
    EXPECT_EQ(found, c.listeners) << c.name;
  }
}

}  // namespace

// A file from before the permission file gets its acl_file line right after
// password_file, once; nothing else moves.
TEST(ConfigFileUpgradeTest, AclFileLineFollowsThePasswordFile) {
  // The acl_file line copies the password line's ending, gets '\n' after a last line without one,
  // and is left out when an acl_file line exists, when there is no password_file line, or when the
  // password_file line follows a second listener.
  const struct {
    const char* old;
    const char* expected;
  } cases[] = {
      {"listener 1883\npassword_file u.txt\nmax_connections 5\n",
       "listener 1883\npassword_file u.txt\nacl_file a.txt\nmax_connections 5\n"},
      {"password_file u.txt\r\n# end", "password_file u.txt\r\nacl_file a.txt\r\n# end"},
      {"listener 1\npassword_file u.txt", "listener 1\npassword_file u.txt\nacl_file a.txt\n"},
      {"password_file u.txt\nacl_file mine.txt\n", "password_file u.txt\nacl_file mine.txt\n"},
      {"listener 1883\n", "listener 1883\n"},
      {"listener 1\nlistener 2\npassword_file u.txt\n", "listener 1\nlistener 2\npassword_file u.txt\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old);
    EXPECT_EQ(withAclFileLine(c.old, "a.txt"), c.expected);
    // A second pass over the result changes nothing, so a file is upgraded only once.
    EXPECT_EQ(withAclFileLine(c.expected, "a.txt"), c.expected);
  }
}
