// Download forms of the two files and uploads that replace them whole.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "broker/file_transfer.h"
#include "testing/broker_manager_testing.h"
#include "testing/real_broker_fixture.h"
#include "util/atomic_file.h"

namespace {

using testing_support::fileMode;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Each test gets a fresh directory and a manager whose configuration and user files lie in it.
class FileTransferTest : public ::testing::Test {
 protected:
  // Names in the localdata directory other than . and .., or empty when it can't be opened; the
  // count shows whether an upload left a temporary file behind.
  std::vector<std::string> localdataEntries() {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir_.localdata().c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(d);
    }
    return names;
  }

  TempDir dir_;
  // Declared after dir_, so it is built after it and filesIn sees a constructed directory.
  BrokerManager manager_{BrokerManagerTesting::filesIn(dir_)};
};

TEST_F(FileTransferTest, DownloadForms) {
  struct Case {
    const char* file;
    const char* download;
  };
  // Each file text with its download: lines split on LF each end in CR LF, a missing last LF is
  // supplied, and a CR already in the file stays, so "a\r\nb\r\n" downloads as "a\r\r\nb\r\r\n".
  const Case cases[] = {
      {"", ""},
      {"a\nb", "a\r\nb\r\n"},
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb\r\n", "a\r\r\nb\r\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"listener 1883\npassword_file x:y\n", "listener 1883\r\npassword_file x:y\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Both files get the same text, so one table checks both downloads.
    writeFile(manager_.options().configPath, c.file);
    writeFile(manager_.options().usersPath, c.file);
    std::string config;
    EXPECT_TRUE(manager_.readConfigFile(&config));
    EXPECT_EQ(config, c.download);
    EXPECT_EQ(manager_.readUsersFile(), c.download);
  }

  // With both files gone, the config read reports failure while the user read still yields empty
  // text.
  unlink(manager_.options().configPath.c_str());
  unlink(manager_.options().usersPath.c_str());
  std::string config;
  EXPECT_FALSE(manager_.readConfigFile(&config));
  EXPECT_EQ(manager_.readUsersFile(), "");
}

TEST_F(FileTransferTest, UploadReplacesTheFileWhole) {
  writeFile(manager_.options().configPath, "old config\n");
  writeFile(manager_.options().usersPath, "old:user\n");
  // A second name for the old files: an upload that truncated and rewrote in
  // place would change what it shows.
  ASSERT_EQ(link(manager_.options().configPath.c_str(), dir_.file("config.old").c_str()), 0);
  ASSERT_EQ(link(manager_.options().usersPath.c_str(), dir_.file("users.old").c_str()), 0);

  ASSERT_TRUE(manager_.writeConfigFile("listener 1884\n"));
  EXPECT_TRUE(manager_.restartRequired());
  // Clears the flag through the testing accessor, so the next check shows that a user upload alone
  // does not raise it.
  BrokerManagerTesting::restartRequired(manager_) = false;
  // No broker runs: its next start reads the new user file.
  ASSERT_TRUE(manager_.writeUsersFile("new:user\n"));
  EXPECT_FALSE(manager_.restartRequired());

  EXPECT_EQ(readFile(manager_.options().configPath), "listener 1884\n");
  EXPECT_EQ(readFile(manager_.options().usersPath), "new:user\n");
  EXPECT_EQ(readFile(dir_.file("config.old")), "old config\n");
  EXPECT_EQ(readFile(dir_.file("users.old")), "old:user\n");
  EXPECT_EQ(fileMode(manager_.options().usersPath), 0700);
  // The user file gets kUsersFileMode, owner only; the config file keeps defaultFileMode.
  EXPECT_EQ(fileMode(manager_.options().configPath), static_cast<int>(defaultFileMode()));
  // The permission file follows the accounts of the new user file.
  EXPECT_EQ(localdataEntries().size(), 3u) << "temporary file left behind";

  // An empty upload leaves an empty file, not a missing one.
  ASSERT_TRUE(manager_.writeUsersFile(""));
  // The replacement is created with 0700 again, even for empty text.
  EXPECT_EQ(fileMode(manager_.options().usersPath), 0700);
  EXPECT_EQ(readFile(manager_.options().usersPath), "");
}

TEST_F(FileTransferTest, UploadIntoReadOnlyDirectoryKeepsTheOldFile) {
  // Root writes into a 0555 directory, so the failure could not be provoked.
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  writeFile(manager_.options().configPath, "old config\n");
  writeFile(manager_.options().usersPath, "old:user\n");
  // Without write permission on the directory nothing new can be created there, so each replace
  // fails and logs the reason as Permission denied.
  ASSERT_EQ(chmod(dir_.localdata().c_str(), 0555), 0);

  LogCapture log(1);
  EXPECT_FALSE(manager_.writeConfigFile("new config\n"));
  EXPECT_FALSE(manager_.writeUsersFile("new:user\n"));
  // A refused config upload does not raise restartRequired.
  EXPECT_FALSE(manager_.restartRequired());
  EXPECT_EQ(readFile(manager_.options().configPath), "old config\n");
  EXPECT_EQ(readFile(manager_.options().usersPath), "old:user\n");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Can't write " + manager_.options().configPath,
                             manager_.options().configPath + ": Permission denied",
                             "Can't write " + manager_.options().usersPath,
                             manager_.options().usersPath + ": Permission denied"}));
  // Only the two old files: the failed uploads left no temporary file.
  EXPECT_EQ(localdataEntries().size(), 2u);
  chmod(dir_.localdata().c_str(), 0755);
}

// Mode 0200 is write-only, so opening for reading fails for anyone but root, who skips that check.
TEST(FileExistsTest, MeansReadable) {
  TempDir dir;
  EXPECT_FALSE(fileExists(dir.file("missing")));
  writeFile(dir.file("present"), "");
  EXPECT_TRUE(fileExists(dir.file("present")));
  if (geteuid() != 0) {
    chmod(dir.file("present").c_str(), 0200);
    EXPECT_FALSE(fileExists(dir.file("present")));
  }
}

}  // namespace
