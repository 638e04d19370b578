// Settings, setters and the configuration file written by saveConfig.
#include "broker/broker_manager.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "app/globals.h"
#include "gtest/gtest.h"
#include "testing/test_support.h"
#include "testing/working_directory_fixture.h"
#include "util/log.h"

namespace {

using testing_support::readFile;
using testing_support::writeFile;

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The defaults written with a known serial number.
class ConfigFileTest : public WorkingDirectoryTest {
 protected:
  ConfigFileTest() { serialNumber = "ACCC8E0F1234"; }

  BrokerManager manager_;
};

TEST_F(ConfigFileTest, DefaultsWriteTheWholeFormatLineByLine) {
  manager_.saveRequired = true;
  manager_.restartRequired = true;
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
      "max_packet_size 5000",
      "memory_limit 25000000",
      "max_connections 100",
      "log_type information",
      "# ----------------------------------------------",
      "",
  };
  std::vector<std::string> lines = splitLines(text);
  ASSERT_EQ(lines.size(), expected.size()) << text;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (i == 1) continue;
    EXPECT_EQ(lines[i], expected[i]) << "line " << i + 1;
  }
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");

  // "# Modified: YYYY-MM-DD HH:MM:SS", every field zero-padded.
  const std::string& modified = lines[1];
  ASSERT_EQ(modified.size(), 31u) << modified;
  EXPECT_EQ(modified.substr(0, 12), "# Modified: ");
  for (size_t i = 12; i < modified.size(); ++i) {
    const char separator = i == 16 || i == 19 ? '-' : i == 22 ? ' ' : i == 25 || i == 28 ? ':' : 0;
    if (separator) {
      EXPECT_EQ(modified[i], separator) << modified;
    } else {
      EXPECT_TRUE(isdigit(static_cast<unsigned char>(modified[i]))) << modified;
    }
  }
  struct tm written = {};
  ASSERT_TRUE(strptime(modified.c_str() + 12, "%Y-%m-%d %H:%M:%S", &written)) << modified;
  written.tm_isdst = -1;
  time_t stamp = mktime(&written);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  EXPECT_FALSE(manager_.saveRequired);
  EXPECT_TRUE(manager_.restartRequired) << "saveConfig must not touch restartRequired";
}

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
    manager_.brokerDebugLevel = c.level;
    ASSERT_TRUE(manager_.saveConfig());
    std::vector<std::string> lines = splitLines(readFile("localdata/mosquitto.conf"));
    SCOPED_TRACE("broker debug level " + std::to_string(c.level));
    EXPECT_EQ(lines[3], "# MOSQUITTO_DEBUG_LEVEL = " + std::to_string(c.level));
    ASSERT_EQ(lines.size(), c.line ? 16u : 15u);
    EXPECT_EQ(lines[12], "max_connections 100");
    if (c.line) {
      EXPECT_EQ(lines[13], c.line);
    }
    EXPECT_EQ(lines[lines.size() - 2], "# ----------------------------------------------");
    EXPECT_EQ(lines.back(), "");
  }
}

TEST_F(ConfigFileTest, WritesTheCurrentSettingsAndDebugLevel) {
  debugLevel = 0;  // also silences the trace line
  manager_.perListenerSettings = true;
  manager_.allowAnonymous = true;
  manager_.listener = 1884;
  manager_.maxPacketSize = 21;
  manager_.memoryLimit = 0;
  manager_.maxConnections = -1;
  manager_.usersPath = "other/users file.txt";
  serialNumber = "";
  ASSERT_TRUE(manager_.saveConfig());
  std::vector<std::string> lines = splitLines(readFile("localdata/mosquitto.conf"));
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], "# Mosquitto MQTT Broker S/N: ");
  EXPECT_EQ(lines[2], "# DEBUG_LEVEL = 0");
  EXPECT_EQ(lines[6], "per_listener_settings true");
  EXPECT_EQ(lines[7], "listener 1884");
  EXPECT_EQ(lines[8], "allow_anonymous true");
  EXPECT_EQ(lines[9], "password_file other/users file.txt");
  EXPECT_EQ(lines[10], "max_packet_size 21");
  EXPECT_EQ(lines[11], "memory_limit 0");
  EXPECT_EQ(lines[12], "max_connections -1");
}

TEST_F(ConfigFileTest, TraceLineOnlyFromLevelFive) {
  debugLevel = 4;
  ASSERT_TRUE(manager_.saveConfig());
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
    manager_.saveRequired = true;
    EXPECT_FALSE(manager_.saveConfig());
    chmod("localdata", 0755);
    EXPECT_EQ(readFile("localdata/mosquitto.conf"), old);
    EXPECT_TRUE(manager_.saveRequired);
    EXPECT_TRUE(logged("qev_mosquitto/saveConfig: Can't write config file: localdata/mosquitto.conf"));
    EXPECT_FALSE(logged("qev_mosquitto/saveConfig: Write config file: localdata/mosquitto.conf"));
    std::string listing;
    ASSERT_EQ(testing_support::runCommand({"ls", "-A", "localdata"}, &listing), 0);
    EXPECT_EQ(listing, "mosquitto.conf\n");
  }

  // A missing localdata directory.
  log_.clear();
  manager_.configPath = "missing/mosquitto.conf";
  manager_.saveRequired = true;
  EXPECT_FALSE(manager_.saveConfig());
  EXPECT_TRUE(manager_.saveRequired);
  EXPECT_TRUE(logged("qev_mosquitto/saveConfig: Can't write config file: missing/mosquitto.conf"));
  EXPECT_EQ(readFile("localdata/mosquitto.conf"), old);

  // At debug level 0 the failure is still reported by the result, silently.
  log_.clear();
  debugLevel = 0;
  EXPECT_FALSE(manager_.saveConfig());
  EXPECT_TRUE(log_.empty());
}

TEST(BrokerSettingsTest, DefaultsAsShipped) {
  BrokerManager manager;
  EXPECT_EQ(manager.configPath, "localdata/mosquitto.conf");
  EXPECT_EQ(manager.usersPath, "localdata/users.txt");
  EXPECT_EQ(manager.passwdTool, "mosquitto_passwd");
  EXPECT_EQ(manager.optBatch, "-b");
  EXPECT_EQ(manager.optDelete, "-D");
  EXPECT_EQ(manager.optUpgrade, "-U");
  EXPECT_EQ(manager.brokerDebugLevel, 4);
  EXPECT_FALSE(manager.restartRequired);
  EXPECT_FALSE(manager.saveRequired);
  EXPECT_EQ(manager.runner.runnerTaskId(), -1);
  EXPECT_EQ(manager.buildConfigXml(),
            "<listener>1883</listener><max_packet_size>5000</max_packet_size>"
            "<memory_limit>25000000</memory_limit><max_connections>100</max_connections>"
            "<restart_required>false</restart_required>"
            "<per_listener_settings>false</per_listener_settings>"
            "<allow_anonymous>false</allow_anonymous>");
}

TEST(BrokerSettingsTest, ConfigXmlFollowsTheSettings) {
  BrokerManager manager;
  manager.setListener(2000);
  manager.setMaxConnections(-1);
  manager.setPerListenerSettings(1);
  manager.setAllowAnonymous(true);
  EXPECT_EQ(manager.buildConfigXml(),
            "<listener>2000</listener><max_packet_size>5000</max_packet_size>"
            "<memory_limit>25000000</memory_limit><max_connections>-1</max_connections>"
            "<restart_required>true</restart_required>"
            "<per_listener_settings>true</per_listener_settings>"
            "<allow_anonymous>true</allow_anonymous>");
}

TEST(BrokerSettingsTest, NumericSettersRangesFallbacksAndFlags) {
  using Setter = bool (BrokerManager::*)(int32_t);
  using Field = int32_t BrokerManager::*;
  const Setter listener = &BrokerManager::setListener;
  const Setter packet = &BrokerManager::setMaxPacketSize;
  const Setter memory = &BrokerManager::setMemoryLimit;
  const Setter connections = &BrokerManager::setMaxConnections;
  const struct {
    const char* name;
    Setter setter;
    Field field;
    int32_t stored;     // field value before the call
    bool flagsBefore;   // both flags before the call
    int32_t value;
    bool result;
    int32_t storedAfter;
    bool flagsAfter;
  } cases[] = {
      {"listener unchanged", listener, &BrokerManager::listener, 1883, false, 1883, false, 1883, false},
      {"listener changed", listener, &BrokerManager::listener, 1883, false, 1884, true, 1884, true},
      {"listener lowest", listener, &BrokerManager::listener, 1883, false, 1025, true, 1025, true},
      {"listener highest", listener, &BrokerManager::listener, 1883, false, 65534, true, 65534, true},
      {"listener 80", listener, &BrokerManager::listener, 2000, false, 80, false, 1883, false},
      {"listener 80 keeps raised flags", listener, &BrokerManager::listener, 2000, true, 80, false, 1883, true},
      {"listener 1024", listener, &BrokerManager::listener, 2000, false, 1024, false, 1883, false},
      {"listener 65535", listener, &BrokerManager::listener, 2000, false, 65535, false, 1883, false},
      {"packet 21", packet, &BrokerManager::maxPacketSize, 5000, false, 21, true, 21, true},
      {"packet 65534", packet, &BrokerManager::maxPacketSize, 5000, false, 65534, true, 65534, true},
      {"packet 20", packet, &BrokerManager::maxPacketSize, 5000, false, 20, false, 250, false},
      {"packet 65535", packet, &BrokerManager::maxPacketSize, 5000, false, 65535, false, 250, false},
      {"packet unchanged", packet, &BrokerManager::maxPacketSize, 5000, false, 5000, false, 5000, false},
      {"memory default rejected", memory, &BrokerManager::memoryLimit, 25000000, false, 25000000, false, 0, false},
      {"memory highest", memory, &BrokerManager::memoryLimit, 25000000, false, 24999999, true, 24999999, true},
      {"memory 0", memory, &BrokerManager::memoryLimit, 25000000, false, 0, true, 0, true},
      {"memory -1", memory, &BrokerManager::memoryLimit, 5, true, -1, false, 0, true},
      {"connections -1", connections, &BrokerManager::maxConnections, 100, false, -1, true, -1, true},
      {"connections 65534", connections, &BrokerManager::maxConnections, 100, false, 65534, true, 65534, true},
      {"connections 65535", connections, &BrokerManager::maxConnections, 100, false, 65535, false, -1, false},
      {"connections -2", connections, &BrokerManager::maxConnections, 100, false, -2, false, -1, false},
      {"connections unchanged", connections, &BrokerManager::maxConnections, 100, false, 100, false, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerManager manager;
    manager.*c.field = c.stored;
    manager.restartRequired = c.flagsBefore;
    manager.saveRequired = c.flagsBefore;
    EXPECT_EQ((manager.*c.setter)(c.value), c.result);
    EXPECT_EQ(manager.*c.field, c.storedAfter);
    EXPECT_EQ(manager.restartRequired, c.flagsAfter);
    EXPECT_EQ(manager.saveRequired, c.flagsAfter);
  }
}

TEST(BrokerSettingsTest, FlagSetters) {
  const struct {
    int32_t value;
    bool stored;  // perListenerSettings before the call
    bool result;
    bool storedAfter;
  } cases[] = {
      {1, false, true, true}, {1, true, true, true}, {0, true, true, false},
      {0, false, true, false}, {2, true, false, true}, {-1, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("per_listener_settings " + std::to_string(c.value));
    BrokerManager manager;
    manager.perListenerSettings = c.stored;
    EXPECT_EQ(manager.setPerListenerSettings(c.value), c.result);
    EXPECT_EQ(manager.perListenerSettings, c.storedAfter);
    EXPECT_TRUE(manager.saveRequired);
    EXPECT_FALSE(manager.restartRequired);
  }

  for (bool value : {false, true}) {
    BrokerManager manager;
    manager.allowAnonymous = value;  // no comparison with the stored value
    EXPECT_EQ(manager.setAllowAnonymous(value), value);
    EXPECT_EQ(manager.allowAnonymous, value);
    EXPECT_TRUE(manager.restartRequired);
    EXPECT_TRUE(manager.saveRequired);
    EXPECT_EQ(manager.setAllowAnonymous(!value), !value);
    EXPECT_EQ(manager.allowAnonymous, !value);
  }
}

TEST(XmlHelpersTest, ElementsWithoutWhitespaceOrEscaping) {
  EXPECT_EQ(xmlIntElement("listener", 1883), "<listener>1883</listener>");
  EXPECT_EQ(xmlIntElement("n", -1), "<n>-1</n>");
  EXPECT_EQ(xmlIntElement("n", 0), "<n>0</n>");
  EXPECT_EQ(xmlIntElement("n", -2147483648LL), "<n>-2147483648</n>");
  EXPECT_EQ(xmlTextElement("sn", "a<b>&c d"), "<sn>a<b>&c d</sn>");
  EXPECT_EQ(xmlTextElement("e", ""), "<e></e>");
  EXPECT_EQ(xmlBoolElement("f", true), "<f>true</f>");
  EXPECT_EQ(xmlBoolElement("f", false), "<f>false</f>");
  EXPECT_STREQ(boolText(true), "true");
  EXPECT_STREQ(boolText(false), "false");
}

}  // namespace
