// /proc figures of a process (see process_info.h).
#include "util/process_info.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "util/read_file.h"

namespace {

// Socket inode numbers of the process's descriptors ("socket:[N]" links).
bool socketInodes(const std::string& fdDir, std::set<std::string>* inodes) {
  DIR* dir = opendir(fdDir.c_str());
  if (!dir) return false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    ssize_t length = readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    if (std::strncmp(target, "socket:[", 8) != 0) continue;
    std::string inode(target + 8);
    if (!inode.empty() && inode.back() == ']') inode.pop_back();
    inodes->insert(inode);
  }
  closedir(dir);
  return true;
}

// Rows of a /proc/net/tcp table in state 01 (ESTABLISHED) with one of the inodes.
int countEstablished(const std::string& table, const std::set<std::string>& inodes) {
  std::string text;
  if (readFileText(table, &text) != 0) return 0;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // column titles
  int count = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (state == "01" && inodes.count(inode) != 0) ++count;
  }
  return count;
}

}  // namespace

int establishedTcpConnections(pid_t pid, const std::string& procRoot) {
  std::string base = procRoot + "/" + std::to_string(pid);
  std::set<std::string> inodes;
  if (!socketInodes(base + "/fd", &inodes)) return -1;
  if (inodes.empty()) return 0;
  // The process's own network namespace, as it sees its tables.
  return countEstablished(base + "/net/tcp", inodes) + countEstablished(base + "/net/tcp6", inodes);
}

long residentKb(pid_t pid, const std::string& procRoot) {
  std::string status;
  if (readFileText(procRoot + "/" + std::to_string(pid) + "/status", &status) != 0) return -1;
  size_t at = status.find("\nVmRSS:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 7, nullptr, 10);
}
