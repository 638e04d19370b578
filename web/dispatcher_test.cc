// The value helpers, and the dispatcher's decisions that need a look inside the
// manager or a broken file system. The answers of every key against the real
// daemon are in control_interface_test.cc.
#include "web/dispatcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker_manager.h"
#include "gtest/gtest.h"
#include "testing/broker_manager_testing.h"
#include "testing/real_broker_fixture.h"
#include "testing/test_support.h"
#include "testing/working_directory_fixture.h"
#include "util/log.h"
#include "util/text.h"

namespace {

using testing_support::readFile;
using testing_support::writeFile;

// The numeric settings' reading (parseLeadingInt32).
TEST(ValueHelpersTest, ParseDecimal) {
  // Each case pairs a text with the number it must yield. Together they show that trailing text
  // after the digits is ignored, leading blanks and one sign are allowed, both int32 bounds are
  // reached, and any count of leading zeros is taken.
  struct Case {
    const char* text;
    int32_t number;
  } cases[] = {
      {"1884", 1884},           {"1884abc", 1884},   {"1884\n", 1884},
      {"  \t+42", 42},          {"-0", 0},           {"-17x", -17},
      {"2147483647", INT_MAX},  {"-2147483648", INT_MIN},
      {"0000000000000000000012", 12},
  };
  for (const auto& c : cases) {
    // Starting from -999 means a call that answers true without writing its result fails the next
    // check.
    int32_t number = -999;
    EXPECT_TRUE(parseLeadingInt32(c.text, &number)) << c.text;
    EXPECT_EQ(c.number, number) << c.text;
  }
  // Each of these has either no digit right after the optional blanks and one sign, or a value one
  // past either int32 bound, or a value far beyond them.
  const char* errors[] = {"",  "abc", "+",   "-",  " ", "x1", "+-1", "- 1",
                          "2147483648", "-2147483649", "99999999999999999999999"};
  for (const char* text : errors) {
    // The 7 must survive each refusal: a failed parse must leave its output untouched.
    int32_t number = 7;
    EXPECT_FALSE(parseLeadingInt32(text, &number)) << text;
    EXPECT_EQ(7, number) << text;
  }
}

// The debug levels' and tls_listener's reading (parseInt32): digits only,
// leading zeros as many as come.
TEST(ValueHelpersTest, IsIntegerText) {
  int32_t number = 0;
  // "-0" and runs of leading zeros are accepted. No sign other than "-" is accepted, and no blank,
  // as the next list shows.
  for (const char* text : {"0", "-0", "3", "-1", "007", "000000000000000000007"}) {
    EXPECT_TRUE(parseInt32(text, &number)) << text;
  }
  // Whitespace on either side, a trailing newline, a "+" sign, a doubled or trailing "-", and
  // 2147483648 (INT_MAX + 1) are each refused.
  for (const char* text : {"", "-", "+1", " 1", "1 ", "1\n", "1a", "--1", "1-", "2147483648"}) {
    EXPECT_FALSE(parseInt32(text, &number)) << text;
  }
}

TEST(ValueHelpersTest, ContainsTrue) {
  // A case-insensitive substring match, so "untrue" and "xTrUey" count as true.
  for (const char* text : {"true", "TRUE", "True", "untrue", "xTrUey"}) {
    EXPECT_TRUE(containsTrue(text)) << text;
  }
  // Other common truthy spellings ("1", "yes", "on") do not count.
  for (const char* text : {"", "1", "yes", "on", "tru", "t rue"}) {
    EXPECT_FALSE(containsTrue(text)) << text;
  }
}

// A manager in a fresh working directory with a configuration file.
class DispatcherTest : public WorkingDirectoryTest {
 protected:
  // The base class is constructed before manager_, so the manager already lives in the fresh
  // working directory. Saving here gives every test a localdata/mosquitto.conf to read.
  DispatcherTest() { manager_.saveConfig(); }
  // Puts write permission back on localdata when a test that made it read-only ended early, before
  // restoring it itself.
  ~DispatcherTest() override { chmod(dir_.localdata().c_str(), 0700); }

  std::string dispatch(const std::string& key, const std::string& value) {
    return dispatchAction(manager_, key, value);
  }

  BrokerManager manager_;
};

// Every numeric key must refuse these values, which include both one-past-the-bound numbers.
// Afterwards the settings keep their starting values, and neither a restart nor a save is flagged.
TEST_F(DispatcherTest, UnparsableNumberChangesNothing) {
  const char* keys[] = {"listener", "max_packet_size", "memory_limit", "max_connections",
                        "per_listener_settings"};
  for (const char* key : keys) {
    for (const char* value : {"", "abc", "2147483648", "-2147483649", "+"}) {
      EXPECT_EQ("<response>Failed</response>", dispatch(key, value)) << key << "=" << value;
    }
  }
  EXPECT_EQ(1883, manager_.settings().listener);
  EXPECT_EQ(5000, manager_.settings().maxPacketSize);
  EXPECT_EQ(25000000, manager_.settings().memoryLimit);
  EXPECT_EQ(100, manager_.settings().maxConnections);
  EXPECT_FALSE(manager_.settings().perListenerSettings);
  EXPECT_FALSE(manager_.restartRequired());
  EXPECT_FALSE(manager_.saveRequired());
}

// The file is read first so the test can show that none of the refused levels reached it. The
// debug keys answer "Invalid Param" with a trailing newline, unlike the other keys' "Failed".
TEST_F(DispatcherTest, DebugLevelOutOfRangeChangesNothing) {
  const std::string before = readFile("localdata/mosquitto.conf");
  for (const char* key : {"DEBUG_LEVEL", "MOSQUITTO_DEBUG_LEVEL"}) {
    for (const char* value : {"2147483648", "-2147483649", "99999999999999999999"}) {
      EXPECT_EQ("<response>Invalid Param</response>\n", dispatch(key, value)) << key << value;
    }
  }
  // Both levels keep the values the test starts from: 1 for the daemon and 4 for the broker.
  EXPECT_EQ(1, debugLevel.load());
  EXPECT_EQ(4, manager_.settings().brokerDebugLevel);
  EXPECT_FALSE(manager_.restartRequired());
  EXPECT_EQ(before, readFile("localdata/mosquitto.conf"));
}

// INT_MAX itself is accepted. It is kept in the settings and written into the file as a comment
// line.
TEST_F(DispatcherTest, LargestDebugLevelIsStored) {
  EXPECT_EQ("<MOSQUITTO_DEBUG_LEVEL>2147483647</MOSQUITTO_DEBUG_LEVEL>",
            dispatch("MOSQUITTO_DEBUG_LEVEL", "2147483647"));
  EXPECT_EQ(INT_MAX, manager_.settings().brokerDebugLevel);
  EXPECT_NE(std::string::npos,
            readFile("localdata/mosquitto.conf").find("# MOSQUITTO_DEBUG_LEVEL = 2147483647\n"));
}

// A read-only localdata: nothing can be replaced there.
TEST_F(DispatcherTest, FailedWritesAreReported) {
  // Permission bits do not stop root, so the read-only directory would prove nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  writeFile("localdata/users.txt", "alice:hash\n");
  const std::string config = readFile("localdata/mosquitto.conf");
  // Mode 0500 keeps localdata readable but lets nothing be created or replaced in it.
  ASSERT_EQ(0, chmod(dir_.localdata().c_str(), 0500));

  // The change succeeds in memory, but the save fails, so the save stays pending.
  EXPECT_EQ("<response>OK</response>", dispatch("listener", "2000"));
  EXPECT_EQ("<response>Failed</response>", dispatch("saveConfig", ""));
  EXPECT_TRUE(manager_.saveRequired());

  // The flag is cleared through the testing accessor so the failed uploads can be seen leaving it
  // unset.
  BrokerManagerTesting::restartRequired(manager_) = false;
  EXPECT_EQ("<response>false</response>", dispatch("uploadConfigBase64", "listener 1\n"));
  EXPECT_EQ("<response>false</response>", dispatch("uploadUsersBase64", "bob:x\n"));
  EXPECT_FALSE(manager_.restartRequired());
  EXPECT_EQ(config, readFile("localdata/mosquitto.conf"));
  EXPECT_EQ("alice:hash\n", readFile("localdata/users.txt"));

  // The level still takes effect; only the file keeps the old one.
  EXPECT_EQ("<DEBUG_LEVEL>3</DEBUG_LEVEL>", dispatch("DEBUG_LEVEL", "3"));
  // The daemon's level changes at once even though nothing could be written.
  EXPECT_EQ(3, debugLevel.load());
  // The flag is cleared so the test can see the broker level set it again.
  BrokerManagerTesting::saveRequired(manager_) = false;
  EXPECT_EQ("<MOSQUITTO_DEBUG_LEVEL>2</MOSQUITTO_DEBUG_LEVEL>",
            dispatch("MOSQUITTO_DEBUG_LEVEL", "2"));
  // Not in the file: it waits for a save (a restart would read the old level).
  EXPECT_TRUE(manager_.saveRequired());

  // With write permission back, the very same upload succeeds. This shows the earlier false came
  // from the directory alone.
  ASSERT_EQ(0, chmod(dir_.localdata().c_str(), 0700));
  EXPECT_EQ("<response>true</response>", dispatch("uploadUsersBase64", "bob:x\n"));
  EXPECT_EQ("bob:x\n", readFile("localdata/users.txt"));
}

// A missing file's download: its failure text stands where the file would,
// base64 form included; callers match it.
TEST_F(DispatcherTest, MissingConfigurationDownloadsItsFailureText) {
  // The configuration file is removed so that the downloads must report its absence.
  ASSERT_EQ(0, unlink("localdata/mosquitto.conf"));
  EXPECT_EQ("Empty config filename", dispatch("downloadConfig", ""));
  EXPECT_EQ("data:text/plain;base64,RW1wdHkgY29uZmlnIGZpbGVuYW1l",
            dispatch("downloadConfigBase64", ""));
  // For users, the download is empty text and the XML an empty users element.
  EXPECT_EQ("", dispatch("downloadUsers", ""));
  EXPECT_EQ("<users>\n</users>\n", dispatch("getUsersXML", ""));
}

TEST_F(DispatcherTest, LogLinesAtTheirLevels) {
  // The daemon level starts at 2 and is raised to 5 through the dispatcher itself, so the lines
  // that follow are logged.
  debugLevel = 2;
  dispatch("DEBUG_LEVEL", "5");
  dispatch("listener", "1900");
  dispatch("allow_anonymous", "TRUE");
  dispatch("downloadUsers", "");
  dispatch("info", "");
  std::vector<std::string> expected = {"DEBUG_LEVEL = 5", "listener = 1900",
                                       "parse_allow_anonymous TRUE", "downloadUsers"};
  for (const auto& line : expected) {
    EXPECT_NE(log_.end(), std::find(log_.begin(), log_.end(), line)) << line;
  }
  bool infoLogged = false;
  // The info line's text after "Info " varies, so only its prefix is matched; rfind(…, 0) == 0 is
  // a starts-with test.
  for (const auto& line : log_) infoLogged |= line.rfind("Info ", 0) == 0;
  EXPECT_TRUE(infoLogged);

  // At level 4 the trace lines stay away.
  dispatch("DEBUG_LEVEL", "4");
  // Lines from before the level change must not satisfy the check below.
  log_.clear();
  dispatch("listener", "1901");
  EXPECT_EQ(log_.end(), std::find(log_.begin(), log_.end(), "listener = 1901"));
}

TEST_F(DispatcherTest, AccountValuesAreLoggedWithoutPassword) {
  // The check runs at the highest level, so even trace lines may not carry a password.
  debugLevel = 5;
  dispatch("addUser", "carol:Sup3rSecret");
  dispatch("passUser", "carol:An0therSecret");
  dispatch("deleteUser", "carol");
  for (const auto& line : log_) {
    EXPECT_EQ(std::string::npos, line.find("Secret")) << line;
  }
  // The name stays readable, while the password becomes six asterisks whatever its length.
  for (const char* line : {"addUser:carol:******", "passUser:carol:******", "deleteUser:carol"}) {
    EXPECT_NE(log_.end(), std::find(log_.begin(), log_.end(), line)) << line;
  }
}

// The reason addUser would refuse a name with, before or after the change.
TEST_F(DispatcherTest, CheckUserNameAnswersAddUsersReason) {
  // A space inside a name is allowed, but not at either end. The last name hides a multi-byte
  // UTF-8 invisible formatting character between "ali" and "ce".
  const struct {
    std::string name;
    std::string answer;
  } cases[] = {
      {"carol", "<response>OK</response>"},
      {"carol smith", "<response>OK</response>"},
      {"", "<response>Failed: an empty name</response>"},
      {"ca:rol", "<response>Failed: a name with \":\"</response>"},
      {"carol ", "<response>Failed: a name that starts or ends with a space</response>"},
      {"ca\trol", "<response>Failed: a name with a control character</response>"},
      {"ali\xE2\x80\xAE" "ce", "<response>Failed: a name with an invisible formatting character</response>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dispatch("checkUserName", c.name), c.answer) << c.name;
  }
}

// The serial number comes from the camera's parameter store: text from
// outside, escaped like any other.
TEST_F(DispatcherTest, SerialNumberIsEscaped) {
  // The serial holds markup, an ampersand and a byte 0xFF that is not valid UTF-8. The check
  // expects entities for the first two and U+FFFD (EF BF BD) in place of the byte.
  manager_.setSerialNumber("<b>SN</b>&\xFF");
  const std::string xml = dispatch("getStatusXML", "");
  EXPECT_NE(xml.find("<sn>&lt;b&gt;SN&lt;/b&gt;&amp;\xEF\xBF\xBD</sn>"), std::string::npos) << xml;
}

// The key table names the steps the manager's overlap rule is about: a stop
// right after a save begins ahead of it, other pairs begin nothing.
using BeginAheadTest = RealBrokerTest;

TEST_F(BeginAheadTest, AStopAfterASaveBeginsAheadOfIt) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(manager_.startBroker());
  const pid_t broker = manager_.runner().brokerPid();
  ASSERT_GT(broker, 0);
  // Only the earlier-key, later-key order saveConfig then mqtt_stop may begin anything. Reversed
  // order, other pairs and an unknown key must all leave the broker running.
  beginAhead(manager_, "mqtt_stop", "saveConfig");
  beginAhead(manager_, "listener", "mqtt_stop");
  beginAhead(manager_, "saveConfig", "mqtt_start");
  beginAhead(manager_, "saveConfig", "no_such_key");
  // This gives any wrongly begun stop time to show as a changed pid.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(manager_.runner().brokerPid(), broker);

  beginAhead(manager_, "saveConfig", "mqtt_stop");
  // The stop happens without a dispatch, so the test waits up to 10 s for the pid to go negative.
  EXPECT_TRUE(testing_support::waitUntil([&] { return manager_.runner().brokerPid() < 0; }, 10s));
  // The broker was only stopped, never started again.
  EXPECT_EQ(manager_.runner().startCount(), 1u);
  // The real mqtt_stop that follows still answers OK, with the broker already stopped.
  EXPECT_EQ(dispatchAction(manager_, "mqtt_stop", ""), "<response>OK</response>");
}

}  // namespace
