// Start-up loading: creation of the two files, the header read-back, and the
// default account's password generator.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/globals.h"
#include "broker/broker_manager.h"
#include "gtest/gtest.h"
#include "testing/test_support.h"
#include "testing/working_directory_fixture.h"
#include "util/log.h"

namespace {

using testing_support::fileMode;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Must match the generator's 72-character alphabet: the checks below reject any password character
// outside it, and EveryCharacterEquallyLikely expects every one of the 72 to turn up.
const std::string kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()";

// Start-up in a fresh working directory with a known serial number.
class LoadConfigTest : public WorkingDirectoryTest {
 protected:
  // The default configuration that saveConfig writes puts this serial number in its first line,
  // which FirstStartCreatesBothFilesWithTheRealTool checks.
  LoadConfigTest() { serialNumber = "ACCC8E000042"; }

  // A password tool in the working directory that records its arguments and the
  // user file's mode at the moment it runs, then exits with `status`.
  void useRecordingTool(int status) {
    // loadConfig calls the tool as "<tool> -U <users file>", so $2 is the user file's path, and
    // stat -c %a prints its mode in octal without a leading zero, e.g. "700". Both files are
    // appended to, so each run adds one line.
    writeFile("tool.sh", "#!/bin/sh\n"
                         "echo \"$@\" >> tool.args\n"
                         "stat -c %a \"$2\" >> tool.mode\n"
                         "exit " + std::to_string(status) + "\n");
    // The script has to be executable for runProcess to start it; otherwise the run counts as a
    // failure and "Can't upgrade users.txt file" is logged.
    chmod("tool.sh", 0755);
    manager_.passwdTool = dir_.file("tool.sh");
  }

  // Shared by every call in one test, so fields set by one loadConfig call are still there for the
  // next; VeryLongHeaderRuns depends on brokerDebugLevel keeping its value 4 across failed reads.
  BrokerManager manager_;
};

// Runs the default password tool, so the user file ends up hashed rather than holding the
// generated plain password.
TEST_F(LoadConfigTest, FirstStartCreatesBothFilesWithTheRealTool) {
  ASSERT_TRUE(manager_.loadConfig());

  std::string config = readFile("localdata/mosquitto.conf");
  EXPECT_EQ(config.find("# Mosquitto MQTT Broker S/N: ACCC8E000042\n"), 0u) << config;
  // 1 and 4 are the default debug level and broker debug level that the default file is written
  // with.
  EXPECT_NE(config.find("\n# DEBUG_LEVEL = 1\n# MOSQUITTO_DEBUG_LEVEL = 4\n"), std::string::npos);
  EXPECT_NE(config.find("\nlistener 1883\n"), std::string::npos);
  EXPECT_TRUE(logged("No config file - make default"));
  EXPECT_FALSE(logged("Can't upgrade users.txt file"));

  // One line for the default account, hashed by mosquitto_passwd: "$<type>$...".
  std::string users = readFile("localdata/users.txt");
  const std::string prefix = "axis_mqtt_default:$";
  EXPECT_EQ(users.compare(0, prefix.size(), prefix), 0) << users;
  EXPECT_EQ(users.back(), '\n');
  // The first newline is also the last character, so the file holds exactly one line.
  EXPECT_EQ(users.find('\n'), users.size() - 1) << users;
  EXPECT_EQ(fileMode("localdata/users.txt"), 0700);

  // debugLevel is a process-wide atomic, while brokerDebugLevel belongs to the manager.
  EXPECT_EQ(debugLevel.load(), 1);
  EXPECT_EQ(manager_.brokerDebugLevel, 4);
}

// The tool records the mode at the moment it runs, so "700" shows that replaceFile created the
// file with mode 0700 before any password reached another tool.
TEST_F(LoadConfigTest, UserFileIsPrivateBeforeTheToolRuns) {
  useRecordingTool(0);
  ASSERT_TRUE(manager_.loadConfig());
  EXPECT_EQ(readFile("tool.args"), "-U localdata/users.txt\n");
  EXPECT_EQ(readFile("tool.mode"), "700\n");

  // The tool did nothing here, so the plain password is still there to inspect.
  std::string users = readFile("localdata/users.txt");
  const std::string prefix = "axis_mqtt_default:";
  // 18 characters of account prefix, 32 password characters and the newline make 51.
  ASSERT_EQ(users.size(), prefix.size() + 32 + 1) << users;
  EXPECT_EQ(users.compare(0, prefix.size(), prefix), 0);
  EXPECT_EQ(users.substr(prefix.size() + 32), "\n");
  for (char c : users.substr(prefix.size(), 32)) {
    EXPECT_NE(kAlphabet.find(c), std::string::npos) << c;
  }
  EXPECT_FALSE(logged("Can't upgrade users.txt file"));
}

// A tool exiting with status 1 is only logged; loadConfig still returns true.
TEST_F(LoadConfigTest, FailingToolIsReported) {
  useRecordingTool(1);
  EXPECT_TRUE(manager_.loadConfig());
  EXPECT_TRUE(logged("Can't upgrade users.txt file"));
  EXPECT_EQ(fileMode("localdata/users.txt"), 0700);

  // A tool that can't be executed at all counts the same.
  log_.clear();
  // Removing the user file makes step 2 run again, while the configuration file from the first
  // call stops step 1 from running.
  unlink("localdata/users.txt");
  manager_.passwdTool = dir_.file("no-such-tool");
  EXPECT_TRUE(manager_.loadConfig());
  EXPECT_TRUE(logged("Can't upgrade users.txt file"));
}

TEST_F(LoadConfigTest, ExistingFilesAreLeftAlone) {
  useRecordingTool(0);
  const std::string config = "# DEBUG_LEVEL = 1\nlistener 1999\n";
  writeFile("localdata/mosquitto.conf", config);
  writeFile("localdata/users.txt", "");
  ASSERT_TRUE(manager_.loadConfig());
  EXPECT_EQ(readFile("localdata/users.txt"), "");
  EXPECT_EQ(readFile("localdata/mosquitto.conf"), config);
  EXPECT_EQ(readFile("tool.args"), "") << "the tool must not run";
  EXPECT_FALSE(logged("No config file - make default"));
  // The settings are read back, without raising either flag.
  EXPECT_EQ(manager_.listener, 1999);
  // parseDirective writes the fields directly rather than through the setters, so reading a file
  // raises neither flag.
  EXPECT_FALSE(manager_.saveRequired);
  EXPECT_FALSE(manager_.restartRequired);
}

TEST_F(LoadConfigTest, UnreadableUserFileIsReplaced) {
  // Mode 0200 below makes the file unreadable, so fileExists reports it missing and loadConfig
  // overwrites it; root could still open it, and the case would not arise.
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  useRecordingTool(0);
  writeFile("localdata/users.txt", "someone:secret\n");
  chmod("localdata/users.txt", 0200);
  ASSERT_TRUE(manager_.loadConfig());
  EXPECT_EQ(fileMode("localdata/users.txt"), 0700);
  EXPECT_EQ(readFile("localdata/users.txt").rfind("axis_mqtt_default:", 0), 0u);
}

// Without the directory, saveConfig and replaceFile both fail and the configuration file cannot be
// opened, so the read loop runs zero times and returns true with the default levels 1 and 4.
TEST_F(LoadConfigTest, MissingLocaldataStillReturnsTrue) {
  useRecordingTool(0);
  rmdir("localdata");
  EXPECT_TRUE(manager_.loadConfig());
  EXPECT_TRUE(logged("No config file - make default"));
  EXPECT_TRUE(logged("qev_mosquitto/saveConfig: Can't write config file: localdata/mosquitto.conf"));
  EXPECT_EQ(debugLevel.load(), 1);
  EXPECT_EQ(manager_.brokerDebugLevel, 4);
  EXPECT_FALSE(fileExists("localdata/users.txt"));
}

TEST_F(LoadConfigTest, HeaderLevels) {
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
  // Each case gets a fresh manager (broker level 4) and debugLevel reset to 1, because debugLevel
  // is global. Traces: eleven nines make std::stoi throw out_of_range, which ends the read with
  // false after debug level 2 was stored, so the later lines are never seen; in "first match in a
  // line" only the leftmost match 9 is taken and rejected as above 5, so the 2 after it is never
  // tried.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerManager manager;
    debugLevel = 1;
    writeFile("localdata/mosquitto.conf", c.text);
    writeFile("localdata/users.txt", "");
    EXPECT_EQ(manager.loadConfig(), c.result);
    EXPECT_EQ(debugLevel.load(), c.level);
    EXPECT_EQ(manager.brokerDebugLevel, c.brokerLevel);
  }
}

// After a restart the daemon must report, and save again, the settings the
// broker runs with; otherwise the next save of anything reverts them.
TEST_F(LoadConfigTest, SettingsAreReadBackFromTheFile) {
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
       "<allow_anonymous>true</allow_anonymous>"},
      {"CR LF, trailing blanks, last line wins, outside the setters' ranges",
       "listener 1884 127.0.0.1\r\nlistener 80 \r\nmemory_limit 25000000\r\nmax_connections 70000\r\n",
       "<listener>80</listener><max_packet_size>5000</max_packet_size><memory_limit>25000000"
       "</memory_limit><max_connections>70000</max_connections><restart_required>false"
       "</restart_required><per_listener_settings>false</per_listener_settings>"
       "<allow_anonymous>false</allow_anonymous>"},
      {"ignored: malformed, out of int32, other words",
       "listener\nlistener  1884\nlistener 1884 a b\n listener 1884\nmax_connections 5 6\nlistener 18a\n"
       "max_packet_size 2147483648\nmemory_limit -\nmax_connections +5\n"
       "allow_anonymous yes\nallow_anonymous TRUE\nper_listener_settings 1\n#listener 1884\n"
       "listeners 1884\n",
       "<listener>1883</listener><max_packet_size>5000</max_packet_size><memory_limit>25000000"
       "</memory_limit><max_connections>100</max_connections><restart_required>false"
       "</restart_required><per_listener_settings>false</per_listener_settings>"
       "<allow_anonymous>false</allow_anonymous>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerManager manager;
    writeFile("localdata/mosquitto.conf", c.text);
    writeFile("localdata/users.txt", "");
    EXPECT_TRUE(manager.loadConfig());
    EXPECT_EQ(manager.buildConfigXml(), c.configXml);
    EXPECT_FALSE(manager.saveRequired);
  }

  // What a save writes comes back unchanged at the next start.
  BrokerManager before;
  // A separate path keeps this save from touching the file used by the cases above.
  before.configPath = "localdata/saved.conf";
  before.setListener(2000);
  before.setMaxPacketSize(21);
  before.setAllowAnonymous(true);
  ASSERT_TRUE(before.saveConfig());
  BrokerManager after;
  after.configPath = "localdata/saved.conf";
  EXPECT_TRUE(after.loadConfig());
  EXPECT_EQ(after.listener, 2000);
  EXPECT_EQ(after.maxPacketSize, 21);
  EXPECT_TRUE(after.allowAnonymous);
}

// Long runs of digits or spaces must not crash the reader (an uploaded file may
// hold anything).
TEST_F(LoadConfigTest, VeryLongHeaderRuns) {
  writeFile("localdata/users.txt", "");
  // 200000 spaces and 200000 tabs around "=" are skipped by the hand-written scanner without
  // recursion.
  writeFile("localdata/mosquitto.conf", "# DEBUG_LEVEL" + std::string(200000, ' ') + "=" +
                                            std::string(200000, '\t') + "3\n");
  EXPECT_TRUE(manager_.loadConfig());
  EXPECT_EQ(debugLevel.load(), 3);

  // 200000 digits overflow std::stoi, so the read fails and brokerDebugLevel keeps its earlier 4.
  writeFile("localdata/mosquitto.conf",
            "# MOSQUITTO_DEBUG_LEVEL = " + std::string(200000, '1') + "\n");
  EXPECT_FALSE(manager_.loadConfig());
  EXPECT_EQ(manager_.brokerDebugLevel, 4);

  // The key is found after the run of '#', and its digits "0" followed by 200000 fives overflow
  // std::stoi, so the read fails here too.
  writeFile("localdata/mosquitto.conf",
            std::string(200000, '#') + "# MOSQUITTO_DEBUG_LEVEL = 0" + std::string(200000, '5'));
  EXPECT_FALSE(manager_.loadConfig());
}

TEST_F(LoadConfigTest, LogLinesFollowTheLevelReadSoFar) {
  writeFile("localdata/users.txt", "");
  writeFile("localdata/mosquitto.conf",
            "# first\n# DEBUG_LEVEL = 5\n# MOSQUITTO_DEBUG_LEVEL = 3\nlistener 1999\n");
  ASSERT_TRUE(manager_.loadConfig());
  // Each line is traced before it is parsed, so the line that raises the level to 5 is not traced
  // itself, though its change event is; the earlier "# first" line is not traced either. The
  // trailing space comes from the trace format.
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
  EXPECT_EQ(manager_.brokerDebugLevel, 5);
}

// fileExists opens the file for reading, so an existing file without read permission counts as
// missing; UnreadableUserFileIsReplaced relies on this.
TEST(FileExistsTest, MeansReadable) {
  TempDir dir;
  EXPECT_FALSE(fileExists(dir.file("missing")));
  writeFile(dir.file("present"), "");
  EXPECT_TRUE(fileExists(dir.file("present")));
  BrokerManager manager;
  manager.configPath = dir.file("present");
  EXPECT_TRUE(manager.configFileExists());
  manager.configPath = dir.file("missing");
  EXPECT_FALSE(manager.configFileExists());
  if (geteuid() != 0) {
    chmod(dir.file("present").c_str(), 0200);
    EXPECT_FALSE(fileExists(dir.file("present")));
  }
}

TEST(GeneratePasswordTest, LengthAndAlphabet) {
  // Zero and negative lengths return an empty string before any generator is created.
  EXPECT_EQ(generatePassword(0), "");
  EXPECT_EQ(generatePassword(-3), "");
  EXPECT_EQ(generatePassword(1).size(), 1u);
  std::string password = generatePassword(32);
  ASSERT_EQ(password.size(), 32u);
  for (char c : password) EXPECT_NE(kAlphabet.find(c), std::string::npos) << c;
  // Each call starts its own generator from the random device.
  EXPECT_NE(generatePassword(32), password);
}

TEST(GeneratePasswordTest, EveryCharacterEquallyLikely) {
  std::map<char, int> counts;
  const int kDraws = 72 * 400;
  // 28800 draws give 300 passwords of 96 characters each.
  for (int i = 0; i < kDraws / 96; ++i) {
    for (char c : generatePassword(96)) ++counts[c];
  }
  // Equal sizes mean the draws produced every one of the 72 characters at least once and nothing
  // outside them.
  ASSERT_EQ(counts.size(), kAlphabet.size());
  for (char c : kAlphabet) {
    SCOPED_TRACE(std::string(1, c));
    // Mean 400, standard deviation about 20: these bounds are some 10 deviations out.
    EXPECT_GT(counts[c], 200);
    EXPECT_LT(counts[c], 600);
  }
}

}  // namespace
