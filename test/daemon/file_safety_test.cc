// The real daemon, broker and password tool against the ways a careless
// operator or an odd value could lock the accounts or lose a file: names the
// tool would later read as corrupt, uploads with such lines, bytes that break
// the page's XML, leftovers of a killed daemon, a missing tool at first start,
// files it can't read, files behind symbolic links, the operator's own lines
// in the configuration, and values outside the setters' ranges.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/held_port.h"
#include "testing/test_daemon.h"
#include "testing/test_support.h"
#include "testing/upload_body.h"
#include "broker/accounts.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::dataUri;
using testing_support::escapePlus;
using testing_support::fileMode;
using testing_support::freePort;
using testing_support::localBrokerConfig;
using testing_support::mqttConnects;
using testing_support::onPath;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::TestDaemon;
using testing_support::waitUntil;
using testing_support::writeFile;

const char kResponseFalse[] = "<response>false</response>";
const char kResponseTrue[] = "<response>true</response>";

bool isLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// What XML 1.0 allows: UTF-8 without overlong forms or surrogates, and no
// control characters but tab, line feed and carriage return.
bool onlyXmlCharacters(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      ++i;
      continue;
    }
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (length == 0 || c > 0xF4 || i + length > text.size()) return false;
    uint32_t code = c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
        (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF ||
        code > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

class FileSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() == 0) GTEST_SKIP() << "run as an unprivileged user (scripts/lib.sh: as_app_user)";
  }

  std::string configPath() const { return daemon_.configPath(); }
  std::string usersPath() const { return daemon_.usersPath(); }
  std::string localdata(const std::string& name) const {
    return daemon_.dir().localdata() + "/" + name;
  }

  void start() {
    daemon_.start();
    ASSERT_TRUE(daemon_.waitUntilServing()) << daemon_.output();
  }

  std::string get(const std::string& query) { return daemon_.get("?" + query); }
  std::string upload(const char* key, const std::string& text) {
    return daemon_.post(std::string("?") + key, "file=" + escapePlus(dataUri(text)));
  }

  // The answer of an account action: the list between <users> and </users>.
  std::string accountAnswer() {
    std::string list = get("getUsersXML");
    return "<users>" + list.substr(8, list.size() - 8 - 9) + "</users>";
  }

  int port_ = freePort();
  TestDaemon daemon_{"ACCC8E000001", localBrokerConfig(port_)};  // the serial the config names
};

// A name or password the tool would write as a line it later calls corrupt is
// refused before the tool runs; afterwards every account change still works.
TEST_F(FileSafetyTest, AccountValuesThatWouldLockTheToolAreRefused) {
  ASSERT_TRUE(daemon_.createUserFile("probe", "probe pw"));
  start();
  ASSERT_NE(daemon_.waitForBroker(port_, 30s), -1) << daemon_.output();
  const std::string users = readFile(usersPath());
  const std::string unchanged = accountAnswer();

  const std::string refused[] = {
      "addUser=%3Ax",              // empty name
      "addUser=%3A",
      "passUser=%3Anameless",
      "addUser=line%0Afeed%3Apw",  // control characters in the name
      "addUser=tab%09name%3Apw",
      "addUser=caf%E9%3Apw",       // not UTF-8
      "addUser=alice%3Apass%0Aword",  // control character in the password
      "passUser=probe%3Anew%0Dpw",
      "deleteUser=",
      "deleteUser=probe%3Ax",
      // Past U+10FFFF: the list would show it as U+FFFD, and the page's delete
      // would name another account.
      "addUser=beyond%F4%90%80%80%3Apw",
      "deleteUser=%F4%90%80%80",
      "addUser=ffff%EF%BF%BF%3Apw",       // noncharacters
      "addUser=fdd0%EF%B7%90%3Apw",
      "addUser=ali%E2%80%AEecila%3Apw",   // reverses the rest of the page's row
      "addUser=%E2%80%8Bprobe%3Apw",      // zero width: looks like probe
      "passUser=pro%C2%ADbe%3Apw",        // soft hyphen
      // Longer than the broker can keep reading at every reload.
      "addUser=" + std::string(kMaxAccountNameBytes + 1, 'n') + "%3Apw",
      "addUser=" + std::string(16000, 'n') + "%3Apw",
      "addUser=long%3A" + std::string(kMaxAccountPasswordBytes + 1, 'p'),
  };
  for (const std::string& query : refused) {
    SCOPED_TRACE(query.substr(0, 80));
    const std::string answer = get(query);
    EXPECT_TRUE(onlyXmlCharacters(answer)) << answer;
    EXPECT_EQ(answer, unchanged);
    EXPECT_EQ(readFile(usersPath()), users);
  }
  EXPECT_NE(daemon_.output().find("addUser: refused an empty name"), std::string::npos)
      << daemon_.output();

  // The tool still works on the file: add, change, delete.
  EXPECT_NE(get("addUser=alice%3Aalice%20pw").find("<username>alice</username>"),
            std::string::npos);
  EXPECT_NE(get("addUser=caf%C3%A9%3Acaf%C3%A9%20pw").find("<username>caf\xC3\xA9</username>"),
            std::string::npos);
  EXPECT_NE(get("passUser=probe%3Aprobe%20new").find("<username>probe</username>"),
            std::string::npos);
  EXPECT_EQ(get("deleteUser=caf%C3%A9").find("caf\xC3\xA9"), std::string::npos);
  EXPECT_EQ(get("mqtt_stop&mqtt_start"), "<response>OK</response><response>OK</response>");
  EXPECT_TRUE(waitUntil([&] { return mqttConnects(port_, "alice", "alice pw"); }, 30s))
      << daemon_.output();
  EXPECT_TRUE(mqttConnects(port_, "probe", "probe new"));
}

// An uploaded user file with a line that is not "name:entry" is refused whole;
// a downloaded one (CR LF ends) goes back; the list is valid XML whatever the
// file holds.
TEST_F(FileSafetyTest, UserFileUploadsAreCheckedAndTheListIsAlwaysXml) {
  ASSERT_TRUE(daemon_.createUserFile("probe", "probe pw"));
  start();
  const std::string users = readFile(usersPath());
  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"blank line", users + "\nintruder:" + users.substr(6)},
      {"comment", "# accounts\n" + users},
      {"line without \":\"", users + "intruder\n"},
      {"empty name", users + ":" + users.substr(6)},
      {"empty entry", users + "intruder:\n"},
      {"name past U+10FFFF", users + "beyond\xF4\x90\x80\x80:" + users.substr(6)},
      {"noncharacter", users + "\xEF\xBF\xBF:" + users.substr(6)},
      {"bidirectional override", users + "ev\xE2\x80\xAE" "e:" + users.substr(6)},
      {"long name", users + std::string(kMaxAccountNameBytes + 1, 'n') + ":" + users.substr(6)},
      {"long line", users + std::string(16000, 'n') + ":" + users.substr(6)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upload("uploadUsersBase64", c.text), kResponseFalse);
    EXPECT_EQ(readFile(usersPath()), users);
  }
  EXPECT_NE(daemon_.output().find("uploadUsersBase64: refused the users file: line 2 holds"),
            std::string::npos)
      << daemon_.output();

  // A download comes back as it went; the tool goes on working with it.
  const std::string download = get("downloadUsers");
  EXPECT_EQ(upload("uploadUsersBase64", download), kResponseTrue);
  EXPECT_NE(get("addUser=bob%3Abob%20pw").find("<username>bob</username>"), std::string::npos);

  // Bytes XML does not allow, put in the file behind the daemon's back.
  writeFile(usersPath(), readFile(usersPath()) + "bad\x01name\xFF:$7$\x02x\xC0\xAF\n");
  const std::string list = get("getUsersXML");
  EXPECT_TRUE(onlyXmlCharacters(list)) << list;
  EXPECT_NE(list.find("<username>bad\xEF\xBF\xBDname\xEF\xBF\xBD</username>"), std::string::npos)
      << list;
  EXPECT_NE(list.find("<username>bob</username>"), std::string::npos) << list;
  const std::string answer = get("addUser=carol%3Acarol%20pw");
  EXPECT_TRUE(onlyXmlCharacters(answer)) << answer;
}

// The longest name allowed, on every line of a user file the broker reloads
// again and again: every login keeps working (a longer line makes the broker
// keep memory at each reload, until it refuses every login).
TEST_F(FileSafetyTest, LongestNamesSurviveRepeatedReloads) {
  ASSERT_TRUE(daemon_.createUserFile("probe", "probe pw"));
  start();
  ASSERT_NE(daemon_.waitForBroker(port_, 30s), -1) << daemon_.output();
  std::vector<std::string> names;
  for (char c : {'a', 'b', 'c'}) {
    names.push_back(std::string(kMaxAccountNameBytes, c));
    ASSERT_NE(get("addUser=" + names.back() + "%3Apw").find(names.back()), std::string::npos);
  }
  // Each change is a reload of the running broker.
  for (int i = 0; i < 45; ++i) {
    ASSERT_NE(get("passUser=" + names[0] + "%3Apw" + std::to_string(i)).find(names[0]),
              std::string::npos);
  }
  EXPECT_TRUE(waitUntil([&] { return mqttConnects(port_, names[0], "pw44"); }, 30s))
      << daemon_.get("?getBrokerLog");
  EXPECT_TRUE(mqttConnects(port_, names[2], "pw"));
  EXPECT_TRUE(mqttConnects(port_, "probe", "probe pw"));
  EXPECT_EQ(daemon_.get("?getBrokerLog").find("Out of memory"), std::string::npos);
  EXPECT_NE(daemon_.get("?getBrokerXML").find("<starts>1</starts>"), std::string::npos);
}

// Accounts made before names were bounded and checked for lookalikes can
// still be deleted from the page.
TEST_F(FileSafetyTest, AccountsFromBeforeTheChecksCanBeDeleted) {
  ASSERT_TRUE(daemon_.createUserFile("probe", "probe pw"));
  const std::string older[] = {std::string(kMaxAccountNameBytes + 40, 'n'), "ev\xE2\x80\xAE" "e",
                               "fdd0\xEF\xB7\x90"};
  for (const std::string& name : older) {
    ASSERT_EQ(runCommand({onPath("mosquitto_passwd"), "-b", usersPath(), name, "pw"}), 0) << name;
  }
  start();
  for (const std::string& name : older) {
    SCOPED_TRACE(name);
    std::string encoded;
    for (unsigned char c : name) {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
    ASSERT_NE(get("getUsersXML").find("<username>" + name + "</username>"), std::string::npos);
    EXPECT_EQ(get("deleteUser=" + encoded).find("<username>" + name + "</username>"),
              std::string::npos);
  }
  EXPECT_NE(get("getUsersXML").find("<username>probe</username>"), std::string::npos);
}

// Every write of a file that holds a secret leaves it readable by its owner
// only, whoever writes it: first start, save, upload, rollback, restart.
TEST_F(FileSafetyTest, SecretFilesStayOwnerOnlyAfterEveryWrite) {
  auto ownerOnly = [&](const std::string& path) { return (fileMode(path) & 077) == 0; };
  start();  // first start: the daemon makes the user file with its default account
  EXPECT_NE(readFile(usersPath()).find("axis_mqtt_default:$"), std::string::npos);
  EXPECT_TRUE(ownerOnly(usersPath())) << fileMode(usersPath());
  ASSERT_NE(daemon_.waitForBroker(port_, 30s), -1) << daemon_.output();
  ASSERT_TRUE(daemon_.waitForGoodRun());

  // Save with the bridge's password.
  EXPECT_EQ(get("bridge_address=127.0.0.1&bridge_remote_username=hub&bridge_remote_password=s3cret"
                "&bridge_topics=a%20out%200&saveConfig"),
            "<response>OK</response><response>OK</response><response>OK</response>"
            "<response>OK</response><response>OK</response>");
  ASSERT_NE(readFile(configPath()).find("remote_password s3cret"), std::string::npos);
  EXPECT_EQ(fileMode(configPath()), 0600) << "save";

  // Upload of a downloaded file (the password comes back from the settings).
  ASSERT_EQ(chmod(configPath().c_str(), 0644), 0);
  EXPECT_EQ(upload("uploadConfigBase64", get("downloadConfig")), kResponseTrue);
  ASSERT_NE(readFile(configPath()).find("remote_password s3cret"), std::string::npos);
  EXPECT_EQ(fileMode(configPath()), 0600) << "upload";

  // A run of two seconds on it, then a port in use: rolled back.
  EXPECT_EQ(get("mqtt_stop&mqtt_start"), "<response>OK</response><response>OK</response>");
  ASSERT_NE(daemon_.waitForBroker(port_, 30s), -1) << daemon_.output();
  ASSERT_TRUE(daemon_.waitForGoodRun());
  const int taken = freePort();
  testing_support::HeldPort holder(taken);
  ASSERT_TRUE(holder.held());
  ASSERT_EQ(chmod(configPath().c_str(), 0644), 0);
  EXPECT_EQ(get("listener=" + std::to_string(taken) + "&saveConfig&mqtt_stop&mqtt_start"),
            "<response>OK</response><response>OK</response><response>OK</response><response>OK</response>");
  ASSERT_TRUE(waitUntil([&] { return get("getBrokerXML").find("<rolled_back>true") != std::string::npos; },
                        30s))
      << daemon_.output();
  ASSERT_NE(readFile(configPath()).find("remote_password s3cret"), std::string::npos);
  EXPECT_EQ(fileMode(configPath()), 0600) << "rollback";

  // The user file: an upload and an account change.
  EXPECT_EQ(upload("uploadUsersBase64", get("downloadUsers")), kResponseTrue);
  EXPECT_TRUE(ownerOnly(usersPath())) << "upload " << fileMode(usersPath());
  EXPECT_NE(get("addUser=dora%3Adora%20pw").find("dora"), std::string::npos);
  EXPECT_TRUE(ownerOnly(usersPath())) << "addUser " << fileMode(usersPath());

  // A restart of the daemon reads it and keeps it.
  daemon_.stop();
  start();
  EXPECT_EQ(fileMode(configPath()), 0600) << "restart";
  EXPECT_TRUE(ownerOnly(usersPath()));
}

// Temporary copies left by a daemon killed in the middle of a write are gone
// after the next start; files that merely look alike stay.
TEST_F(FileSafetyTest, LeftoverTemporaryCopiesAreSweptAtStart) {
  ASSERT_TRUE(daemon_.createUserFile("probe", "probe pw"));
  const std::string users = readFile(usersPath());
  writeFile(localdata("users.txt.k3Jx9Q"), users + "copy:$7$x\n");
  writeFile(localdata("mosquitto.conf.Zz81Aa"), "listener 1\n");
  writeFile(localdata("users.txt.bak"), users);
  start();
  EXPECT_FALSE(exists(localdata("users.txt.k3Jx9Q")));
  EXPECT_FALSE(exists(localdata("mosquitto.conf.Zz81Aa")));
  EXPECT_EQ(readFile(localdata("users.txt.bak")), users);
  EXPECT_EQ(readFile(usersPath()), users);
}

// Without the password tool at first start, no plain password reaches the
// disk, the list or a download; the broker still runs.
TEST_F(FileSafetyTest, MissingPasswordToolAtFirstStartLeavesNoPlainPassword) {
  const std::string bin = daemon_.dir().file("bin");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(symlink(onPath("mosquitto").c_str(), (bin + "/mosquitto").c_str()), 0);
  ChildProcess::Options options = daemon_.options();
  options.env["PATH"] = bin;
  std::vector<std::string> command = testing_support::daemonCommand();
  command[0] = onPath(command[0]);
  daemon_.start(command, options);
  ASSERT_TRUE(daemon_.waitUntilServing()) << daemon_.output();

  EXPECT_EQ(readFile(usersPath()), "");
  EXPECT_EQ(fileMode(usersPath()), 0700);
  EXPECT_EQ(get("getUsersXML"), "<users>\n</users>\n");
  EXPECT_EQ(get("downloadUsers"), "");
  std::string listing;
  runCommand({"ls", "-A", daemon_.dir().localdata()}, &listing);
  EXPECT_EQ(listing, "acl.txt\nmosquitto.conf\nusers.txt\n");
  EXPECT_NE(daemon_.output().find("could not hash the default account"), std::string::npos)
      << daemon_.output();
  EXPECT_NE(daemon_.waitForBroker(port_, 30s), -1) << daemon_.output();
}

// Files that exist but can't be read are left as they are at start, and a save
// does not overwrite the configuration it could not read.
TEST_F(FileSafetyTest, UnreadableFilesAreLeftAloneAtStart) {
  ASSERT_TRUE(daemon_.createUserFile("probe", "probe pw"));
  ASSERT_EQ(runCommand({onPath("mosquitto_passwd"), "-b", usersPath(), "second", "pw2"}), 0);
  const std::string users = readFile(usersPath());
  const std::string config = readFile(configPath());
  ASSERT_EQ(chmod(usersPath().c_str(), 0), 0);
  ASSERT_EQ(chmod(configPath().c_str(), 0), 0);
  start();
  EXPECT_EQ(get("saveConfig"), "<response>Failed</response>");
  const std::string log = daemon_.output();
  EXPECT_NE(log.find("Can't read config file"), std::string::npos) << log;
  EXPECT_EQ(log.find("No config file - make default"), std::string::npos) << log;
  daemon_.stop();

  chmod(usersPath().c_str(), 0700);
  ASSERT_EQ(chmod(configPath().c_str(), 0644), 0);
  EXPECT_EQ(readFile(usersPath()), users);
  EXPECT_EQ(readFile(configPath()), config);
}

// Files behind symbolic links are written through: the links stay, their
// targets take every change.
TEST_F(FileSafetyTest, SymbolicLinksAreWrittenThrough) {
  ASSERT_TRUE(daemon_.createUserFile("probe", "probe pw"));
  const std::string store = daemon_.dir().file("store");
  ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
  for (const char* name : {"users.txt", "mosquitto.conf"}) {
    ASSERT_EQ(rename(localdata(name).c_str(), (store + "/" + name).c_str()), 0);
    ASSERT_EQ(symlink((std::string("../store/") + name).c_str(), localdata(name).c_str()), 0);
  }
  start();
  ASSERT_NE(daemon_.waitForBroker(port_, 30s), -1) << daemon_.output();

  EXPECT_NE(get("addUser=linked%3Alinked%20pw").find("<username>linked</username>"),
            std::string::npos);
  const int newPort = freePort();
  EXPECT_EQ(get("listener=" + std::to_string(newPort) + "&saveConfig"),
            "<response>OK</response><response>OK</response>");
  for (const char* name : {"users.txt", "mosquitto.conf"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(isLink(localdata(name))) << "the link was replaced by a file";
  }
  EXPECT_NE(readFile(store + "/users.txt").find("\nlinked:$"), std::string::npos);
  EXPECT_NE(readFile(store + "/mosquitto.conf").find("\nlistener " + std::to_string(newPort)),
            std::string::npos);
  EXPECT_EQ(upload("uploadUsersBase64", readFile(store + "/users.txt")), kResponseTrue);
  EXPECT_TRUE(isLink(usersPath()));

  EXPECT_EQ(get("mqtt_stop&mqtt_start"), "<response>OK</response><response>OK</response>");
  EXPECT_NE(daemon_.waitForBroker(newPort, 30s), -1) << daemon_.output();
  EXPECT_TRUE(waitUntil([&] { return mqttConnects(newPort, "linked", "linked pw"); }, 30s));
  std::string listing;
  runCommand({"ls", "-A", store}, &listing);
  EXPECT_EQ(listing, "mosquitto.conf\nusers.txt\n") << "a temporary file was left";
}

// A link into another directory whose target is itself a relative link (which
// counts from its own directory): a save lands in the final file, and nothing
// new appears beside the first link.
TEST_F(FileSafetyTest, RelativeLinkBehindALinkIsFollowedFromItsOwnDirectory) {
  ASSERT_TRUE(daemon_.createUserFile("probe", "probe pw"));
  const std::string deep = daemon_.dir().file("store/deep");
  ASSERT_EQ(runCommand({"mkdir", "-p", deep}), 0);
  ASSERT_EQ(rename(configPath().c_str(), (deep + "/real.conf").c_str()), 0);
  ASSERT_EQ(symlink("real.conf", (deep + "/mosquitto.conf").c_str()), 0);
  ASSERT_EQ(symlink("../store/deep/mosquitto.conf", configPath().c_str()), 0);
  start();
  const int newPort = freePort();
  EXPECT_EQ(get("listener=" + std::to_string(newPort) + "&saveConfig"),
            "<response>OK</response><response>OK</response>");
  EXPECT_NE(readFile(deep + "/real.conf").find("\nlistener " + std::to_string(newPort)),
            std::string::npos);
  EXPECT_TRUE(isLink(configPath()));
  EXPECT_TRUE(isLink(deep + "/mosquitto.conf"));
  std::string listing;
  runCommand({"ls", "-A", daemon_.dir().localdata()}, &listing);
  EXPECT_EQ(listing, "acl.txt\nmosquitto.conf\nusers.txt\n") << "a file appeared beside the first link";
  runCommand({"ls", "-A", deep}, &listing);
  EXPECT_EQ(listing, "mosquitto.conf\nreal.conf\n");
}

// An uploaded configuration keeps its own lines (a bind address, directives
// the daemon does not write, comments, a further listener) byte for byte
// through every save; the broker runs with them.
TEST_F(FileSafetyTest, UploadedConfigurationKeepsItsLinesThroughSaves) {
  ASSERT_TRUE(daemon_.createUserFile("probe", "probe pw"));
  start();
  const int secondPort = freePort();
  std::string uploaded = readFile(configPath());
  uploaded += "# the operator's own lines\nmax_queued_messages 10\nlistener " +
              std::to_string(secondPort) + " 127.0.0.1\n";
  ASSERT_NE(uploaded.find("listener " + std::to_string(port_) + " 127.0.0.1\n"),
            std::string::npos);
  EXPECT_EQ(upload("uploadConfigBase64", uploaded), kResponseTrue);

  EXPECT_EQ(get("DEBUG_LEVEL=1"), "<DEBUG_LEVEL>1</DEBUG_LEVEL>");
  EXPECT_EQ(get("max_connections=50&saveConfig"), "<response>OK</response><response>OK</response>");
  std::string expected = uploaded;
  // The uploaded file lacked the persistence lines: it gains them.
  expected.replace(expected.find("max_connections 100"), 19,
                   "max_connections 50\npersistence true\npersistence_location localdata/\n"
                   "autosave_interval 300");
  std::string saved = readFile(configPath());
  // Only the header's time may differ.
  const size_t modified = expected.find("# Modified: ");
  ASSERT_NE(modified, std::string::npos);
  const size_t savedEnd = saved.find('\n', saved.find("# Modified: "));
  expected.replace(modified, expected.find('\n', modified) - modified,
                   saved.substr(saved.find("# Modified: "), savedEnd - saved.find("# Modified: ")));
  EXPECT_EQ(saved, expected);

  EXPECT_EQ(get("mqtt_stop&mqtt_start"), "<response>OK</response><response>OK</response>");
  EXPECT_NE(daemon_.waitForBroker(secondPort, 30s), -1) << daemon_.output();
  EXPECT_TRUE(mqttConnects(port_, "probe", "probe pw"));
  // The bind address held: the broker listens on loopback only.
  std::string sockets;
  runCommand({onPath("ss"), "-Hltn", "sport = :" + std::to_string(port_)}, &sockets);
  EXPECT_NE(sockets.find("127.0.0.1:" + std::to_string(port_)), std::string::npos) << sockets;
  EXPECT_EQ(sockets.find("0.0.0.0:" + std::to_string(port_)), std::string::npos) << sockets;
  EXPECT_EQ(sockets.find("*:" + std::to_string(port_)), std::string::npos) << sockets;
}

// Values outside the setters' ranges are not taken from the file at start, and
// a value a setter refuses changes nothing, in memory or at the next save.
TEST_F(FileSafetyTest, ValuesOutsideTheRangesAreNeverTaken) {
  ASSERT_TRUE(daemon_.createUserFile("probe", "probe pw"));
  std::string config = readFile(configPath());
  config.replace(config.find("max_connections 100"), 19, "max_connections 70000");
  config.replace(config.find("max_packet_size 5000"), 20, "max_packet_size 20");
  writeFile(configPath(), config);
  start();
  const std::string defaults =
      "<max_packet_size>5000</max_packet_size><memory_limit>25000000</memory_limit>"
      "<max_connections>100</max_connections>";
  EXPECT_NE(get("getConfigXML").find(defaults), std::string::npos) << get("getConfigXML");
  EXPECT_NE(daemon_.output().find("max_connections 70000 is out of range (-1 to 65534); not taken"),
            std::string::npos)
      << daemon_.output();

  const char* refused[] = {"max_connections=65535", "max_connections=-2", "memory_limit=25000000",
                           "memory_limit=-1", "max_packet_size=20", "listener=80"};
  for (const char* query : refused) {
    SCOPED_TRACE(query);
    EXPECT_EQ(get(query), "<response>Failed</response>");
  }
  const std::string xml = get("getConfigXML");
  EXPECT_NE(xml.find(defaults), std::string::npos) << xml;
  EXPECT_NE(xml.find("<listener>" + std::to_string(port_) + "</listener>"), std::string::npos);
  EXPECT_EQ(get("saveConfig"), "<response>OK</response>");
  const std::string saved = readFile(configPath());
  for (const char* line : {"\nmax_connections 100\n", "\nmemory_limit 25000000\n",
                           "\nmax_packet_size 5000\n"}) {
    EXPECT_NE(saved.find(line), std::string::npos) << line << saved;
  }
}

}  // namespace
