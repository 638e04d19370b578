// The manager front: defaults, setters and flags, and the start-up that creates
// the two files.
#include "broker/broker_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "broker/file_transfer.h"
#include "broker/setting_table.h"
#include "gtest/gtest.h"
#include "testing/test_support.h"
#include "testing/working_directory_fixture.h"
#include "testing/broker_manager_testing.h"
#include "util/log.h"

namespace {

using testing_support::fileMode;
using testing_support::readFile;
using testing_support::writeFile;

const std::string kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()";

TEST(BrokerSettingsTest, DefaultsAsShipped) {
  BrokerManager manager;
  EXPECT_EQ(manager.options().configPath, "localdata/mosquitto.conf");
  EXPECT_EQ(manager.options().usersPath, "localdata/users.txt");
  EXPECT_EQ(manager.options().passwordTool.program, "mosquitto_passwd");
  EXPECT_EQ(manager.options().passwordTool.optBatch, "-b");
  EXPECT_EQ(manager.options().passwordTool.optDelete, "-D");
  EXPECT_EQ(manager.options().passwordTool.optUpgrade, "-U");
  EXPECT_EQ(manager.brokerCommand(),
            (std::vector<std::string>{"mosquitto", "-c", "localdata/mosquitto.conf"}));
  EXPECT_EQ(manager.settings().brokerDebugLevel, 4);
  EXPECT_FALSE(manager.restartRequired());
  EXPECT_FALSE(manager.saveRequired());
  EXPECT_EQ(manager.runner().runnerTaskId(), -1);
  // Numbers come first, then the restart notice, then the flags, following the order of the
  // setting rows.
  EXPECT_EQ(manager.buildConfigXml(),
            "<listener>1883</listener><max_packet_size>5000</max_packet_size>"
            "<memory_limit>25000000</memory_limit><max_connections>100</max_connections>"
            "<restart_required>false</restart_required>"
            "<per_listener_settings>false</per_listener_settings>"
            "<allow_anonymous>false</allow_anonymous><persistence>true</persistence>");
}

TEST(BrokerSettingsTest, ConfigXmlFollowsTheSettings) {
  BrokerManager manager;
  // 2000 lies inside the listener range of 1025 to 65534 shown in the next test, so it is stored.
  manager.setSetting(*findSettingRow("listener"), 2000);
  // -1 is the lowest value max_connections accepts.
  manager.setSetting(*findSettingRow("max_connections"), -1);
  manager.setSetting(*findSettingRow("per_listener_settings"), 1);
  // The bool converts to 1, which an on/off row stores as true.
  manager.setSetting(*findSettingRow("allow_anonymous"), true);
  manager.setSetting(*findSettingRow("persistence"), false);
  // At least one of these changes raises the restart notice that now appears between the numbers
  // and the flags.
  EXPECT_EQ(manager.buildConfigXml(),
            "<listener>2000</listener><max_packet_size>5000</max_packet_size>"
            "<memory_limit>25000000</memory_limit><max_connections>-1</max_connections>"
            "<restart_required>true</restart_required>"
            "<per_listener_settings>true</per_listener_settings>"
            "<allow_anonymous>true</allow_anonymous><persistence>false</persistence>");
}

TEST(BrokerSettingsTest, NumericSettersRangesAndFlags) {
  using Setter = const char*;  // the setting's key
  using Field = int32_t BrokerSettings::*;
  const Setter listener = "listener";
  const Setter packet = "max_packet_size";
  const Setter memory = "memory_limit";
  const Setter connections = "max_connections";
  // Each case seeds the field and both flags, calls the setter once and checks the result, the
  // field and the flags afterwards; the cases mark the ends of each range, for example 21 and
  // 65534 for max_packet_size with 20 and 65535 refused.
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
      {"listener unchanged", listener, &BrokerSettings::listener, 1883, false, 1883, false, 1883, false},
      {"listener changed", listener, &BrokerSettings::listener, 1883, false, 1884, true, 1884, true},
      {"listener lowest", listener, &BrokerSettings::listener, 1883, false, 1025, true, 1025, true},
      {"listener highest", listener, &BrokerSettings::listener, 1883, false, 65534, true, 65534, true},
      {"listener 80", listener, &BrokerSettings::listener, 2000, false, 80, false, 2000, false},
      {"listener 80 keeps raised flags", listener, &BrokerSettings::listener, 2000, true, 80, false, 2000, true},
      {"listener 1024", listener, &BrokerSettings::listener, 2000, false, 1024, false, 2000, false},
      {"listener 65535", listener, &BrokerSettings::listener, 2000, false, 65535, false, 2000, false},
      {"packet 21", packet, &BrokerSettings::maxPacketSize, 5000, false, 21, true, 21, true},
      {"packet 65534", packet, &BrokerSettings::maxPacketSize, 5000, false, 65534, true, 65534, true},
      {"packet 20", packet, &BrokerSettings::maxPacketSize, 5000, false, 20, false, 5000, false},
      {"packet 65535", packet, &BrokerSettings::maxPacketSize, 5000, false, 65535, false, 5000, false},
      {"packet unchanged", packet, &BrokerSettings::maxPacketSize, 5000, false, 5000, false, 5000, false},
      {"memory default rejected", memory, &BrokerSettings::memoryLimit, 25000000, false, 25000000, false, 25000000, false},
      {"memory highest", memory, &BrokerSettings::memoryLimit, 25000000, false, 24999999, true, 24999999, true},
      {"memory 0", memory, &BrokerSettings::memoryLimit, 25000000, false, 0, true, 0, true},
      {"memory -1", memory, &BrokerSettings::memoryLimit, 5, true, -1, false, 5, true},
      {"connections -1", connections, &BrokerSettings::maxConnections, 100, false, -1, true, -1, true},
      {"connections 65534", connections, &BrokerSettings::maxConnections, 100, false, 65534, true, 65534, true},
      {"connections 65535", connections, &BrokerSettings::maxConnections, 100, false, 65535, false, 100, false},
      {"connections -2", connections, &BrokerSettings::maxConnections, 100, false, -2, false, 100, false},
      {"connections unchanged", connections, &BrokerSettings::maxConnections, 100, false, 100, false, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerManager manager;
    // The testing helper writes the manager's private state directly, so each case starts from its
    // own seed.
    BrokerManagerTesting::settings(manager).*c.field = c.stored;
    BrokerManagerTesting::restartRequired(manager) = c.flagsBefore;
    BrokerManagerTesting::saveRequired(manager) = c.flagsBefore;
    const SettingRow& row = *findSettingRow(c.setter);
    EXPECT_EQ(manager.setSetting(row, c.value), c.result);
    EXPECT_EQ(manager.settings().*c.field, c.storedAfter);
    // A change the broker takes on reload waits for the save, not a restart.
    EXPECT_EQ(manager.restartRequired(), c.flagsAfter && (c.flagsBefore || !row.reload));
    EXPECT_EQ(manager.saveRequired(), c.flagsAfter);
  }
}

// per_listener_settings takes only 0 or 1 and reports success for both; 2 and -1 are refused and
// leave the field as seeded.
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
    BrokerManagerTesting::settings(manager).perListenerSettings = c.stored;
    EXPECT_EQ(manager.setSetting(*findSettingRow("per_listener_settings"), c.value), c.result);
    EXPECT_EQ(manager.settings().perListenerSettings, c.storedAfter);
    // A rejected value changes nothing, the flag included.
    EXPECT_EQ(manager.saveRequired(), c.result);
    // No case raises the restart notice, whether the value was accepted or refused.
    EXPECT_FALSE(manager.restartRequired());
  }

  const struct {
    const char* name;
    bool BrokerSettings::*field;
  } onOff[] = {
      {"allow_anonymous", &BrokerSettings::allowAnonymous},
      {"persistence", &BrokerSettings::persistence},
  };
  // An on/off row accepts any value and returns whether it is non-zero, so the result equals the
  // value passed.
  for (const auto& c : onOff) {
    for (bool value : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (value ? " true" : " false"));
      BrokerManager manager;
      BrokerManagerTesting::settings(manager).*c.field = value;  // no comparison with the stored value
      const SettingRow& row = *findSettingRow(c.name);
      EXPECT_EQ(manager.setSetting(row, value), value);
      EXPECT_EQ(manager.settings().*c.field, value);
      // Taken by a reload at the save: no restart notice.
      EXPECT_FALSE(manager.restartRequired());
      EXPECT_TRUE(manager.saveRequired());
      // A second call with the opposite value must flip the field straight away.
      EXPECT_EQ(manager.setSetting(row, !value), !value);
      EXPECT_EQ(manager.settings().*c.field, !value);
    }
  }
}

// Start-up in a fresh working directory with a known serial number.
class LoadConfigTest : public WorkingDirectoryTest {
 protected:
  // The real password tool is used unless a test swaps it.
  LoadConfigTest() { useTool("mosquitto_passwd"); }

  // A manager with the serial number and the password tool `program`.
  void useTool(const std::string& program) {
    BrokerManagerOptions options;
    options.passwordTool.program = program;
    // Emplacing replaces any earlier manager, so each call to useTool starts a fresh manager with
    // new options.
    manager_.emplace(options, "ACCC8E000042");
  }

  // A password tool in the working directory that records its arguments and the
  // user file's mode at the moment it runs, then exits with `status`.
  void useRecordingTool(int status) {
    // The script appends every call's arguments to tool.args and, as $2 is the file after the
    // option, that file's mode to tool.mode, both in the working directory.
    writeFile("tool.sh", "#!/bin/sh\n"
                         "echo \"$@\" >> tool.args\n"
                         "stat -c %a \"$2\" >> tool.mode\n"
                         "exit " + std::to_string(status) + "\n");
    chmod("tool.sh", 0755);
    useTool(dir_.file("tool.sh"));
  }

  std::optional<BrokerManager> manager_;
};

TEST_F(LoadConfigTest, FirstStartCreatesBothFilesWithTheRealTool) {
  ASSERT_TRUE(manager_->loadConfig());

  std::string config = readFile("localdata/mosquitto.conf");
  // The serial number header must be the very first line of the file.
  EXPECT_EQ(config.find("# Mosquitto MQTT Broker S/N: ACCC8E000042\n"), 0u) << config;
  EXPECT_NE(config.find("\n# DEBUG_LEVEL = 1\n# MOSQUITTO_DEBUG_LEVEL = 4\n"), std::string::npos);
  EXPECT_NE(config.find("\nlistener 1883\n"), std::string::npos);
  EXPECT_TRUE(logged("No config file - make default"));
  EXPECT_FALSE(logged("Can't upgrade users.txt file"));

  // One line for the default account, hashed by mosquitto_passwd: "$<type>$...".
  std::string users = readFile("localdata/users.txt");
  const std::string prefix = "axis_mqtt_default:$";
  EXPECT_EQ(users.compare(0, prefix.size(), prefix), 0) << users;
  EXPECT_EQ(users.back(), '\n');
  // The only newline is the final character, so the file holds exactly one line.
  EXPECT_EQ(users.find('\n'), users.size() - 1) << users;
  EXPECT_EQ(fileMode("localdata/users.txt"), 0700);

  // The global level comes from the default configuration's DEBUG_LEVEL line, while the broker's
  // own level stays at 4.
  EXPECT_EQ(debugLevel.load(), 1);
  EXPECT_EQ(manager_->settings().brokerDebugLevel, 4);
}

// The plain default password is hashed in a private copy; only a hashed file
// takes the user file's place. A tool that exits 0 without hashing leaves no
// password on disk: the user file starts empty.
TEST_F(LoadConfigTest, UserFileIsPrivateAndHashedBeforeItIsPlaced) {
  // This tool exits 0 but hashes nothing, which lets the test see what is done with an unhashed
  // copy.
  useRecordingTool(0);
  ASSERT_TRUE(manager_->loadConfig());
  const std::string args = readFile("tool.args");
  // The tool receives a copy beside the user file whose name ends in a six-character suffix, not
  // the user file itself.
  EXPECT_EQ(args.rfind("-U localdata/users.txt.", 0), 0u) << args;
  EXPECT_EQ(args.size(), std::string("-U localdata/users.txt.XXXXXX\n").size()) << args;
  // The copy already has mode 700 when the tool runs, before any password is in it.
  EXPECT_EQ(readFile("tool.mode"), "700\n");
  EXPECT_EQ(readFile("localdata/users.txt"), "");
  EXPECT_EQ(fileMode("localdata/users.txt"), 0700);
  // Exit status 0 is not enough: the copy is still reported as not upgraded and is discarded.
  EXPECT_TRUE(logged("Can't upgrade users.txt file"));
  std::string listing;
  ASSERT_EQ(testing_support::runCommand({"ls", "-A", "localdata"}, &listing), 0);
  // The -A option lists hidden files too, so any temporary copy left in the directory would show
  // up here.
  EXPECT_EQ(listing, "acl.txt\nmosquitto.conf\nusers.txt\n") << "a copy was left behind";
}

TEST_F(LoadConfigTest, FailingToolIsReported) {
  useRecordingTool(1);
  // A failing tool is logged but does not make start-up fail.
  EXPECT_TRUE(manager_->loadConfig());
  EXPECT_TRUE(logged("Can't upgrade users.txt file"));
  EXPECT_EQ(fileMode("localdata/users.txt"), 0700);

  // A tool that can't be executed at all counts the same.
  log_.clear();
  // The user file is removed so that the next start-up reaches the tool again.
  unlink("localdata/users.txt");
  useTool(dir_.file("no-such-tool"));
  EXPECT_TRUE(manager_->loadConfig());
  EXPECT_TRUE(logged("Can't upgrade users.txt file"));
}

TEST_F(LoadConfigTest, ExistingFilesAreLeftAlone) {
  useRecordingTool(0);
  const std::string config = "# DEBUG_LEVEL = 1\nlistener 1999\n";
  writeFile("localdata/mosquitto.conf", config);
  writeFile("localdata/users.txt", "");
  ASSERT_TRUE(manager_->loadConfig());
  EXPECT_EQ(readFile("localdata/users.txt"), "");
  EXPECT_EQ(readFile("localdata/mosquitto.conf"), config);
  // The tool must not run when the user file already exists.
  EXPECT_EQ(readFile("tool.args"), "") << "the tool must not run";
  EXPECT_FALSE(logged("No config file - make default"));
  // The settings are read back, without raising either flag.
  EXPECT_EQ(manager_->settings().listener, 1999);
  EXPECT_FALSE(manager_->saveRequired());
  EXPECT_FALSE(manager_->restartRequired());
}

// A file that exists but can't be read is the operator's: it is never replaced
// by defaults, and a later save does not overwrite it either.
TEST_F(LoadConfigTest, UnreadableFilesAreLeftAlone) {
  // Permission bits do not stop root, so the unreadable case can't be built.
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  useRecordingTool(0);
  writeFile("localdata/users.txt", "someone:secret\n");
  writeFile("localdata/mosquitto.conf", "listener 2000\n");
  // Mode 0200 keeps both files present but unreadable by their owner.
  chmod("localdata/users.txt", 0200);
  chmod("localdata/mosquitto.conf", 0200);
  ASSERT_TRUE(manager_->loadConfig());
  EXPECT_EQ(readFile("tool.args"), "") << "the tool must not run";
  EXPECT_FALSE(logged("No config file - make default"));
  EXPECT_TRUE(logged("Can't read users file localdata/users.txt; left as it is"));
  EXPECT_TRUE(logged("Can't read config file localdata/mosquitto.conf; left as it is"));
  // The save refuses rather than overwrite a configuration it could not read.
  EXPECT_FALSE(manager_->saveConfig());
  // Read permission is restored only so that the unchanged contents can be checked.
  chmod("localdata/users.txt", 0600);
  chmod("localdata/mosquitto.conf", 0600);
  EXPECT_EQ(readFile("localdata/users.txt"), "someone:secret\n");
  EXPECT_EQ(readFile("localdata/mosquitto.conf"), "listener 2000\n");
}

TEST_F(LoadConfigTest, MissingLocaldataStillReturnsTrue) {
  useRecordingTool(0);
  // Without the directory neither file can be written.
  rmdir("localdata");
  EXPECT_TRUE(manager_->loadConfig());
  EXPECT_TRUE(logged("No config file - make default"));
  // The write failure is logged, yet loadConfig still returns true with the default settings in
  // memory.
  EXPECT_TRUE(logged("qev_mosquitto/saveConfig: Can't write config file: localdata/mosquitto.conf"));
  EXPECT_EQ(debugLevel.load(), 1);
  EXPECT_EQ(manager_->settings().brokerDebugLevel, 4);
  EXPECT_FALSE(fileExists("localdata/users.txt"));
}

}  // namespace
