// /proc figures of a process (see process_info.h).
#include "util/process_info.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "util/read_file.h"
#include "util/text.h"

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

// Rows of a /proc/net/tcp table in state 01 (ESTABLISHED) with one of the
// inodes and, when `remotePort` > 0, that remote port.
int countEstablished(const std::string& table, const std::set<std::string>& inodes,
                     int remotePort) {
  std::string text;
  if (readFileText(table, &text) != 0) return 0;
  char port[8];
  snprintf(port, sizeof port, ":%04X", static_cast<unsigned>(remotePort) & 0xFFFF);
  int count = 0;
  const std::vector<std::string> rows = splitLines(text);
  for (size_t row = 1; row < rows.size(); ++row) {  // after the column titles
    const std::vector<std::string> fields = splitWords(rows[row]);
    // sl local remote st queues timer retransmits uid timeout inode
    if (fields.size() < 10 || fields[3] != "01" || inodes.count(fields[9]) == 0) continue;
    const std::string& remote = fields[2];
    if (remotePort > 0 && (remote.size() < 5 || remote.compare(remote.size() - 5, 5, port) != 0)) {
      continue;
    }
    ++count;
  }
  return count;
}

}  // namespace

int establishedTcpConnections(pid_t pid, int remotePort, const std::string& procRoot) {
  std::string base = procRoot + "/" + std::to_string(pid);
  std::set<std::string> inodes;
  if (!socketInodes(base + "/fd", &inodes)) return -1;
  if (inodes.empty()) return 0;
  // The process's own network namespace, as it sees its tables.
  return countEstablished(base + "/net/tcp", inodes, remotePort) +
         countEstablished(base + "/net/tcp6", inodes, remotePort);
}

long residentKb(pid_t pid, const std::string& procRoot) {
  std::string status;
  if (readFileText(procRoot + "/" + std::to_string(pid) + "/status", &status) != 0) return -1;
  size_t at = status.find("\nVmRSS:");
  if (at == std::string::npos) return -1;
  int64_t kb = 0;
  parseLeadingInt64(std::string_view(status).substr(at + 7), &kb);
  return static_cast<long>(kb);
}
