// Accounts: the real password tool with the real broker, hostile values
// through a recording stand-in tool, listing, and the user file's mode.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "broker/accounts.h"
#include "testing/broker_manager_testing.h"
#include "testing/real_broker_fixture.h"

namespace {

using testing_support::fileMode;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

const std::string kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()";

using AccountsTest = RealBrokerTest;

// Runs the real password tool against a started broker. Add, password change and delete must each
// take effect on logins without a restart. The fixture's own account must keep working throughout,
// and no password may reach the log.
TEST_F(AccountsTest, AddChangeDeleteAgainstTheRealBroker) {
  LogCapture log(5);
  // Both the start and the open port are required before any login attempt, so that a failed
  // connect below can only mean a refused account.
  ASSERT_TRUE(manager_.startBroker());
  ASSERT_TRUE(testing_support::waitForPort(port_, std::chrono::seconds(10)));
  using testing_support::waitUntil;
  const auto kWait = std::chrono::seconds(10);

  // Each change is in force without a restart: the broker reloads the file.
  EXPECT_TRUE(manager_.addUser("alice:first pass:1"));
  EXPECT_FALSE(manager_.restartRequired());
  // The value splits at its first colon: "alice:first pass:1" gives the name "alice" and the
  // password "first pass:1". waitUntil polls for up to ten seconds because the broker picks up the
  // rewritten file on its own schedule.
  EXPECT_TRUE(waitUntil([&] { return connects("alice", "first pass:1"); }, kWait));
  // A wrong password must fail, so the successful login above proves the password is checked.
  EXPECT_FALSE(connects("alice", "wrong"));
  // kUser and kPassword belong to the fixture's own account, which the tool's rewrite of the file
  // must not drop.
  EXPECT_TRUE(connects(kUser, kPassword)) << "other account lost";

  EXPECT_TRUE(manager_.passwordUser("alice:second"));
  EXPECT_TRUE(waitUntil([&] { return connects("alice", "second"); }, kWait));
  // Once the new password works, the old one must be refused.
  EXPECT_FALSE(connects("alice", "first pass:1"));

  EXPECT_TRUE(manager_.deleteUser("alice"));
  // Deletion is also seen only after a reload, so the test waits for the login to start failing
  // rather than checking once.
  EXPECT_TRUE(waitUntil([&] { return !connects("alice", "second"); }, kWait));
  EXPECT_TRUE(connects(kUser, kPassword));
  EXPECT_FALSE(manager_.restartRequired());

  // Every captured line is searched for fragments of both passwords used above.
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("first pass"), std::string::npos) << line;
    EXPECT_EQ(line.find("second"), std::string::npos) << line;
  }
  // The tool works on a private copy beside the user file.
  const std::string copy = "\\[mosquitto_passwd -[bD] " + manager_.options().usersPath + "\\.[A-Za-z0-9]{6} ";
  // The add is logged with the name and six asterisks in place of the password; the delete is
  // logged with the name only.
  EXPECT_TRUE(log.matches("addUser " + copy + "alice \\*{6}\\]"));
  EXPECT_TRUE(log.matches("deleteUser " + copy + "alice\\]"));
}

// A stand-in password tool that records its arguments, NUL-separated, and
// changes the file as the real one does: "-b" appends "name:hash", "-D" drops
// the name's lines.
class RecordingToolTest : public ::testing::Test {
 protected:
  // Writes a shell script as the password tool. It stores each argument followed by a NUL in
  // record_. With -b it appends "$3:$7$hash" to the file named by $2. With -D it keeps only the
  // lines that do not start with the name and a colon. The name is passed through the environment
  // and matched with index(), so awk takes it literally and never as code or a pattern. The cat
  // into the file rewrites it in place.
  void SetUp() override {
    record_ = dir_.file("record");
    pwned_ = dir_.file("pwned");
    const std::string& tool = manager_.options().passwordTool.program;
    writeFile(tool, "#!/bin/sh\n"
                    "printf '%s\\0' \"$@\" > '" + record_ + "'\n"
                    "if [ \"$1\" = -b ]; then printf '%s:$7$hash\\n' \"$3\" >> \"$2\"; fi\n"
                    "if [ \"$1\" = -D ]; then\n"
                    "  N=\"$3\" awk 'index($0, ENVIRON[\"N\"] \":\") != 1' \"$2\" > \"$2.new\"\n"
                    "  cat \"$2.new\" > \"$2\"; rm \"$2.new\"\n"
                    "fi\n");
    // The manager has to be able to execute the script.
    chmod(tool.c_str(), 0755);
    // Every test starts from an empty user file.
    writeFile(manager_.options().usersPath, "");
  }

  // The recorded arguments of the last run, the private copy of the user file
  // shown as "<copy>"; empty when the tool did not run.
  std::vector<std::string> recorded() {
    // The record is removed after reading, so the next call sees only what a later run wrote.
    std::string data = readFile(record_);
    unlink(record_.c_str());
    std::vector<std::string> args;
    size_t start = 0;
    // Each argument ends with a NUL, so "-b\0copy\0name\0\0" yields four arguments, the last one
    // empty, as with an empty password.
    for (size_t end; (end = data.find('\0', start)) != std::string::npos; start = end + 1) {
      args.push_back(data.substr(start, end - start));
    }
    // The copy's name is random, so it is replaced before comparing against the expected argument
    // list.
    if (args.size() > 1 && isCopyPath(args[1])) args[1] = "<copy>";
    return args;
  }

  bool isCopyPath(const std::string& path) const {
    const std::string prefix = manager_.options().usersPath + ".";
    // Only the shape is checked: the user file path, a dot, and exactly six more characters, for
    // example "users.txt.Ab12Cd" next to "users.txt".
    return path.size() == prefix.size() + 6 && path.compare(0, prefix.size(), prefix) == 0;
  }

  // Replaces "PWNED" in a template by the path an injected command would touch.
  std::string inject(std::string text) {
    // Replaces every occurrence, so both halves of a value such as "a;touch PWNED:b; touch PWNED"
    // point at the same file.
    for (size_t at; (at = text.find("PWNED")) != std::string::npos;) text.replace(at, 5, pwned_);
    return text;
  }

  // Keeps all files in the temporary directory and points the tool at fake_passwd there, which
  // SetUp then writes.
  static BrokerManagerOptions withFakeTool(const TempDir& dir) {
    BrokerManagerOptions options = BrokerManagerTesting::filesIn(dir);
    options.passwordTool.program = dir.file("fake_passwd");
    return options;
  }

  // dir_ is declared before manager_, so it is built first; manager_'s initializer reads dir_
  // through withFakeTool.
  TempDir dir_;
  BrokerManager manager_{withFakeTool(dir_)};
  std::string record_;
  std::string pwned_;
};

// Each hostile value must reach the tool unchanged, as exactly one argument per name and per
// password. Shell metacharacters, quotes, a leading dash and UTF-8 must all pass through. Any
// command that ran would create the PWNED file.
TEST_F(RecordingToolTest, HostileValuesReachTheToolAsSingleArguments) {
  struct Case {
    const char* value;
    const char* name;
    const char* password;
  };
  const Case cases[] = {
      {"user name:pass word", "user name", "pass word"},
      {"o'brien:it's \"quoted\"", "o'brien", "it's \"quoted\""},
      {"a;touch PWNED:b; touch PWNED", "a;touch PWNED", "b; touch PWNED"},
      {"a|touch PWNED:b || touch PWNED", "a|touch PWNED", "b || touch PWNED"},
      {"a&touch PWNED:b && touch PWNED &", "a&touch PWNED", "b && touch PWNED &"},
      {"$(touch PWNED):$(touch PWNED)", "$(touch PWNED)", "$(touch PWNED)"},
      {"`touch PWNED`:`touch PWNED`", "`touch PWNED`", "`touch PWNED`"},
      {"-D:-pw-dash", "-D", "-pw-dash"},
      {"name:pa:ss:", "name", "pa:ss:"},
      {"name:", "name", ""},
      {"tab-less name:$HOME *", "tab-less name", "$HOME *"},
      {"caf\xC3\xA9 \xE2\x82\xAC:p\xC3\xA4ss \xFF", "caf\xC3\xA9 \xE2\x82\xAC", "p\xC3\xA4ss \xFF"},
  };
  LogCapture log(1000);
  for (const Case& c : cases) {
    std::string value = inject(c.value);
    std::string name = inject(c.name);
    std::string password = inject(c.password);
    // addUser and passwordUser both run the tool with "-b" and the same arguments, so each case is
    // run through both.
    for (bool add : {true, false}) {
      SCOPED_TRACE((add ? "addUser " : "passwordUser ") + value);
      log.clear();
      // The flag is cleared through the testing accessor, so each call's own effect on it is what
      // gets checked.
      BrokerManagerTesting::restartRequired(manager_) = false;
      EXPECT_TRUE(add ? manager_.addUser(value) : manager_.passwordUser(value));
      // No broker runs: the next start reads the file, nothing to restart.
      EXPECT_FALSE(manager_.restartRequired());
      // A leading "-D" or extra colons stay in the name or password slot. For "name:pa:ss:" the
      // tool gets the name "name" and the password "pa:ss:".
      EXPECT_EQ(recorded(), (std::vector<std::string>{"-b", "<copy>", name, password}));
      ASSERT_EQ(log.lines().size(), 1u);
      std::string line = log.lines()[0];
      // The copy's path is as long as the user file path plus seven: the dot and six characters.
      std::string copy = line.substr(line.find(" -b ") + 4, manager_.options().usersPath.size() + 7);
      EXPECT_TRUE(isCopyPath(copy)) << line;
      // The whole log line is fixed: the tool's path, -b, the copy, the escaped name, and six
      // asterisks that never vary with the password.
      EXPECT_EQ(line, std::string(add ? "addUser [" : "passwordUser [") + manager_.options().passwordTool.program +
                          " -b " + copy + " " + escapeForLog(name) + " ******]");
    }
  }
  // After all the runs, the user file carries mode 0700.
  EXPECT_EQ(fileMode(manager_.options().usersPath), 0700);

  // "-U" checks that a name that looks like an option still arrives third, after "-D" and the
  // copy.
  const char* deletes[] = {"user name", "$(touch PWNED)", "`touch PWNED`", "a;touch PWNED", "-U"};
  for (const char* d : deletes) {
    std::string name = inject(d);
    SCOPED_TRACE("deleteUser " + name);
    EXPECT_TRUE(manager_.deleteUser(name));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"-D", "<copy>", name}));
  }
  // Any injected command would have created pwned_, so the file must not exist.
  EXPECT_EQ(access(pwned_.c_str(), F_OK), -1) << "an injected command ran";
}

// The password tool rewrites its file in place; on a full disk it exits 0 with
// the file cut short. Whatever it leaves behind, the user file stays whole.
TEST_F(RecordingToolTest, IncompleteResultLeavesTheUserFile) {
  // Two complete accounts the file must still hold after every failed run.
  const std::string before = "alice:$7$a\nbob:$7$b\n";
  const struct {
    const char* name;
    const char* script;  // what the tool does to the file "$2"
    bool deleting;
  } cases[] = {
      {"last line cut", "printf 'alice:$7$a\\nbob:$7$b\\ncarol:$7' > \"$2\"", false},
      {"account lost", "printf 'alice:$7$a\\ncarol:$7$c\\n' > \"$2\"", false},
      {"new account missing", "true", false},
      {"emptied", ": > \"$2\"", false},
      {"deleted account still there", "true", true},
      {"another account deleted too", ": > \"$2\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the tool's script, and every script exits 0, so the manager has to judge
    // the result by the file's contents alone.
    writeFile(manager_.options().passwordTool.program, std::string("#!/bin/sh\n") + c.script + "\n");
    writeFile(manager_.options().usersPath, before);
    BrokerManagerTesting::restartRequired(manager_) = false;
    // Each case is an add of carol or a delete of alice that must report failure, because the
    // result lacks the expected account, has lost another one, or is cut short.
    EXPECT_FALSE(c.deleting ? manager_.deleteUser("alice") : manager_.addUser("carol:pw"));
    // The user file must still hold exactly the two original lines.
    EXPECT_EQ(readFile(manager_.options().usersPath), before);
    EXPECT_FALSE(manager_.restartRequired());
  }
  // No copy is left behind.
  DIR* dir = opendir(dir_.localdata().c_str());
  ASSERT_NE(dir, nullptr);
  while (struct dirent* entry = readdir(dir)) {
    EXPECT_TRUE(std::string(entry->d_name).find("users.txt.") == std::string::npos)
        << entry->d_name;
  }
  closedir(dir);
}

// Values the manager must refuse before the tool is started. Every refusal is logged with a reason
// that never repeats the value.
TEST_F(RecordingToolTest, RefusedValuesNeverRunTheTool) {
  LogCapture log(1000);
  // Each would make the tool write a line it later reads as corrupt (or one of
  // another account), after which it refuses every change.
  const struct {
    std::string value;
    const char* reason;
  } refused[] = {
      {"no colon at all", "a value without \":\""},
      {":nameless", "an empty name"},
      // The broker drops the spaces: "alice " would log in as "alice".
      {" alice:pw123", "a name that starts or ends with a space"},
      {"alice :pw123", "a name that starts or ends with a space"},
      {std::string("nul\0name:pw123", 14), "a name with a control character"},
      {"line\nfeed:pw123", "a name with a control character"},
      {"tab\tname:pw123", "a name with a control character"},
      {"del\x7Fname:pw123", "a name with a control character"},
      {"c1\xC2\x85name:pw123", "a name with a control character"},
      {"latin1 caf\xE9:pw123", "a name that is not UTF-8"},
      {"overlong \xC0\xAF:pw123", "a name that is not UTF-8"},
      {"cut \xE2\x82:pw123", "a name that is not UTF-8"},
      {"surrogate \xED\xA0\x80:pw123", "a name that is not UTF-8"},
      {std::string("name:sec\0ret", 12), "a password with a control character"},
      {"name:hidden\nsecret", "a password with a control character"},
      {"name:hidden\rsecret", "a password with a control character"},
      {"name:at all\x7F", "a password with a control character"},
      // Past U+10FFFF, noncharacters (U+FFFF is listed as U+FFFD, so the page's
      // delete would name another account) and invisible characters that make
      // one name look like another or reorder the page's row.
      {"beyond \xF4\x90\x80\x80:pw123", "a name that is not UTF-8"},
      {"ffff\xEF\xBF\xBF:pw123", "a name with a noncharacter"},
      {"fdd0\xEF\xB7\x90:pw123", "a name with a noncharacter"},
      {"ali\xE2\x80\xAE" "ecila:pw123", "a name with an invisible formatting character"},
      {"\xE2\x80\x8B" "alice:pw123", "a name with an invisible formatting character"},
      {"ali\xC2\xAD" "ce:pw123", "a name with an invisible formatting character"},
      {"\xEF\xBB\xBF" "alice:pw123", "a name with an invisible formatting character"},
      // The broker keeps memory at each reload of a longer line.
      {std::string(kMaxAccountNameBytes + 1, 'n') + ":pw123", "a name that is too long"},
      {std::string(16000, 'n') + ":pw123", "a name that is too long"},
      {"name:" + std::string(kMaxAccountPasswordBytes + 1, 'p'), "a password that is too long"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.value);
    log.clear();
    // Each value is tried through both addUser and passwordUser.
    EXPECT_FALSE(manager_.addUser(c.value));
    EXPECT_FALSE(manager_.passwordUser(c.value));
    EXPECT_TRUE(recorded().empty()) << "tool ran";
    // Two lines per value, one for each call, and the first names the reason. Both calls are
    // logged under "addUser".
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0], std::string("addUser: refused ") + c.reason);
  }
  // Names deleteUser must refuse: empty, with an embedded NUL (hence the explicit length 3), with
  // a colon, with a newline, or invalid as UTF-8.
  const std::string deletes[] = {"",
                                 std::string("a\0b", 3),
                                 "x:y",
                                 "line\nfeed",
                                 "caf\xE9",
                                 "\xF4\x90\x80\x80"};
  for (const std::string& name : deletes) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(manager_.deleteUser(name));
    EXPECT_TRUE(recorded().empty()) << "tool ran";
  }
  // No refused call may mark the broker for a restart.
  EXPECT_FALSE(manager_.restartRequired());
  // The log is cleared for each refused value, so the lines searched here are those of the last
  // refused value and of the deletes.
  for (const std::string& line : log.lines()) {
    for (const char* secret : {"at all", "pw123", "sec", "hidden"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// "false" runs and exits nonzero, and the other path does not exist. Every operation must then
// fail without asking for a restart.
TEST_F(RecordingToolTest, FailingOrMissingToolIsAnError) {
  for (const char* tool : {"false", "/nonexistent/mosquitto_passwd"}) {
    SCOPED_TRACE(tool);
    BrokerManagerOptions options = manager_.options();
    options.passwordTool.program = tool;
    BrokerManager manager(options);
    EXPECT_FALSE(manager.addUser("a:b"));
    EXPECT_FALSE(manager.passwordUser("a:b"));
    EXPECT_FALSE(manager.deleteUser("a"));
    EXPECT_FALSE(manager.restartRequired());
  }
}

// Each line of the user file becomes one <user> element. The name runs up to the first colon and
// the password is the rest. A line with no colon shows its text as both name and password. A last
// line without a newline still counts, while an empty file gives nothing.
TEST(ListUsersTest, RendersEachLine) {
  struct Case {
    const char* file;
    const char* expected;
  };
  const Case cases[] = {
      {"", ""},
      {"alice:$7$101$abc+/=\n", "<user><username>alice</username><password>$7$101$abc+/=</password></user>"},
      {"a:x\nb:y:z", "<user><username>a</username><password>x</password></user>"
                     "<user><username>b</username><password>y:z</password></user>"},
      {"name:\n", "<user><username>name</username><password></password></user>"},
      {"\n", "<user><username></username><password></password></user>"},
      {"bare\n", "<user><username>bare</username><password>bare</password></user>"},
      {"<b>&co:a<b>&\n",
       "<user><username>&lt;b&gt;&amp;co</username><password>a&lt;b&gt;&amp;</password></user>"},
      // Only characters XML allows: anything else shows as U+FFFD.
      {"a\x01\x1F\x7F\xC2\x85:\xFF\xEF\xBF\xBE\r\tx\n",
       "<user><username>a\xEF\xBF\xBD\xEF\xBF\xBD\x7F\xC2\x85</username>"
       "<password>\xEF\xBF\xBD\xEF\xBF\xBD\r\tx</password></user>"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80:\xED\xA0\x80\xC0\xAF\n",
       "<user><username>caf\xC3\xA9 \xF0\x9F\x98\x80</username><password>"
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD</password></user>"},
  };
  TempDir dir;
  BrokerManager manager(BrokerManagerTesting::filesIn(dir));
  std::string missing;
  // With no user file yet, listing still succeeds and yields an empty string.
  EXPECT_TRUE(manager.listUsers(&missing));
  EXPECT_EQ(missing, "") << "missing file";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    writeFile(manager.options().usersPath, c.file);
    std::string xml;
    EXPECT_TRUE(manager.listUsers(&xml));
    EXPECT_EQ(xml, c.expected);
  }
}

// An uploaded user file is taken only when the password tool can go on working
// with it: every line "name:entry".
TEST(CheckUsersTextTest, EveryLineIsAnAccount) {
  // CRLF line ends are accepted, and a line starting with "#" is an ordinary name, not a comment.
  // A name of the maximum length plus a 113-character hash still fits under the line limit.
  const std::string accepted[] = {
      "",
      "alice:$7$101$abc==\n",
      "alice:$7$a\nbob:$7$b",
      "alice:$7$a\r\nbob:$7$b\r\n",  // as downloads give it
      "caf\xC3\xA9:x:y\n",
      "#x:$7$a\n",
      // The longest name with a hash of the tool fits the line.
      std::string(kMaxAccountNameBytes, 'n') + ":$7$101$" + std::string(105, 'h') + "\r\n",
  };
  for (const std::string& text : accepted) {
    SCOPED_TRACE(text);
    std::string why;
    EXPECT_TRUE(checkUsersText(text, &why)) << why;
  }
  // Every message names the first bad line, counting from 1.
  const struct {
    std::string text;
    const char* why;
  } refused[] = {
      {"\n", "line 1 holds no \"name:entry\""},
      {"alice:$7$a\n\nbob:$7$b\n", "line 2 holds no \"name:entry\""},
      {"alice:$7$a\n# a comment\n", "line 2 holds no \"name:entry\""},
      {"alice:$7$a\nbob\n", "line 2 holds no \"name:entry\""},
      {":$7$a\n", "line 1 holds an empty name"},
      {"alice:\n", "line 1 holds an empty entry or one with a control character"},
      {"alice:\r\n", "line 1 holds an empty entry or one with a control character"},
      {"alice:$7$\ta\n", "line 1 holds an empty entry or one with a control character"},
      {"al\rice:$7$a\n", "line 1 holds a name with a control character"},
      {std::string("al\0ice:$7$a\n", 12), "line 1 holds a name with a control character"},
      {"caf\xE9:$7$a\n", "line 1 holds a name that is not UTF-8"},
      {"alice :$7$a\n", "line 1 holds a name that starts or ends with a space"},
      {"a:$7$a\nb:$7$b\nc:$7$c\r\r\n", "line 3 holds an empty entry or one with a control character"},
      {"a:$7$a\n\xF4\x90\x80\x80:$7$b\n", "line 2 holds a name that is not UTF-8"},
      {"\xEF\xBF\xBF:$7$a\n", "line 1 holds a name with a noncharacter"},
      {"ev\xE2\x80\xAE" "e:$7$a\n", "line 1 holds a name with an invisible formatting character"},
      {std::string(kMaxAccountNameBytes + 1, 'n') + ":$7$a\n", "line 1 holds a name that is too long"},
      {std::string(16000, 'n') + ":$7$a\n", "line 1 holds a line that is too long"},
      {"alice:" + std::string(kMaxUsersLineBytes - 5, 'h') + "\n", "line 1 holds a line that is too long"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    std::string why;
    EXPECT_FALSE(checkUsersText(c.text, &why));
    EXPECT_EQ(why, c.why);
  }
}

// Only the nine permission bits are judged: 04700 counts as correct and keeps its set-user-ID bit,
// while 0600 and 0744 become 0700.
TEST(CheckUsersPermissionTest, ForcesOwnerOnlyPermissionBits) {
  struct Case {
    int before;
    int after;
    const char* logged;
  };
  const Case cases[] = {
      {0600, 0700, "Users.txt permissions is now 0700.\n"},
      {0744, 0700, "Users.txt permissions is now 0700.\n"},
      {0000, 0700, "Users.txt permissions is now 0700.\n"},
      {0700, 0700, "Users.txt permissions is correct - 0700.\n"},
      {04700, 04700, "Users.txt permissions is correct - 0700.\n"},
  };
  TempDir dir;
  BrokerManager manager(BrokerManagerTesting::filesIn(dir));
  writeFile(manager.options().usersPath, "a:b\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    ASSERT_EQ(chmod(manager.options().usersPath.c_str(), static_cast<mode_t>(c.before)), 0);
    // Each case gets a fresh capture, so the message checked belongs to that case alone.
    LogCapture log(5);
    checkUsersPermission(manager.options().usersPath);
    EXPECT_EQ(fileMode(manager.options().usersPath), c.after);
    EXPECT_TRUE(log.contains(c.logged));
  }

  // Without the file, the check logs exactly one line and changes nothing.
  unlink(manager.options().usersPath.c_str());
  LogCapture log(1);
  checkUsersPermission(manager.options().usersPath);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Can't check users.txt permission!"});
}

// Everything after the first colon becomes exactly six asterisks, whatever its length, even when
// it is empty.
TEST(RedactAccountValueTest, HidesEverythingAfterTheName) {
  EXPECT_EQ(redactAccountValue("alice:secret"), "alice:******");
  EXPECT_EQ(redactAccountValue("alice:se:cret"), "alice:******");
  EXPECT_EQ(redactAccountValue("alice:"), "alice:******");
}

TEST(GeneratePasswordTest, LengthAndAlphabet) {
  EXPECT_EQ(generatePassword(0), "");
  // A negative length gives an empty password, the same as zero.
  EXPECT_EQ(generatePassword(-3), "");
  EXPECT_EQ(generatePassword(1).size(), 1u);
  std::string password = generatePassword(32);
  ASSERT_EQ(password.size(), 32u);
  // Every character must come from the 72-character alphabet.
  for (char c : password) EXPECT_NE(kAlphabet.find(c), std::string::npos) << c;
  // Each call starts its own generator from the random device.
  EXPECT_NE(generatePassword(32), password);
}

// 300 passwords of 96 characters give 28800 draws, 400 expected for each of the 72 characters.
TEST(GeneratePasswordTest, EveryCharacterEquallyLikely) {
  std::map<char, int> counts;
  const int kDraws = 72 * 400;
  for (int i = 0; i < kDraws / 96; ++i) {
    for (char c : generatePassword(96)) ++counts[c];
  }
  // Map keys are the characters drawn, so exactly 72 keys means every character appeared and
  // nothing outside the alphabet did.
  ASSERT_EQ(counts.size(), kAlphabet.size());
  for (char c : kAlphabet) {
    SCOPED_TRACE(std::string(1, c));
    // Mean 400, standard deviation about 20: these bounds are some 10 deviations out.
    EXPECT_GT(counts[c], 200);
    EXPECT_LT(counts[c], 600);
  }
}

}  // namespace
