// Atomic file replacement (see atomic_file.h).
#include "util/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace {

bool writeAll(int fd, const std::string& content) {
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a chain of symbolic links at `path` ends in (a link's relative
// target counts from the link's own directory). A rename over the link itself
// would replace the link with a regular file and leave its target stale; the
// operator links a file elsewhere precisely to keep it there. A chain that ends
// in a missing file yields that file's path, so the write creates it.
std::string resolveLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    char target[PATH_MAX];
    ssize_t n = readlink(current.c_str(), target, sizeof target - 1);
    if (n <= 0) return current;
    std::string next(target, static_cast<size_t>(n));
    current = next[0] == '/' ? next : directoryOf(current) + "/" + next;
  }
  // A loop has no target to write through: the rename then fails or replaces
  // the link reached, as a rename of the path itself would.
  return current;
}

// The names mkostemp gives a temporary file for `base`: "<base>." and six
// letters or digits.
bool isTempName(const std::string& name, const std::string& base) {
  if (name.size() != base.size() + 7 || name.compare(0, base.size(), base) != 0 ||
      name[base.size()] != '.') {
    return false;
  }
  for (size_t i = base.size() + 1; i < name.size(); ++i) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

bool fail(const std::string& tempPath, int savedErrno, std::string* error) {
  unlink(tempPath.c_str());
  if (error) *error = std::strerror(savedErrno);
  errno = savedErrno;
  return false;
}

// Renames the synced temporary file over `path` and makes the rename durable.
bool renameInto(const std::string& tempPath, const std::string& path, std::string* error) {
  const std::string target = resolveLinks(path);
  if (rename(tempPath.c_str(), target.c_str()) != 0) return fail(tempPath, errno, error);
  // A failure to sync the directory does not undo the new file.
  int dirFd = open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return true;
}

}  // namespace

mode_t defaultFileMode() {
  // umask can only be read by setting it; set it straight back.
  mode_t mask = umask(022);
  umask(mask);
  return 0666 & ~mask;
}

bool writeTempFile(const std::string& path, const std::string& content, mode_t mode,
                   std::string* tempPath, std::string* error) {
  // Beside the file the path finally names, so the rename stays in one directory.
  std::string name = resolveLinks(path) + ".XXXXXX";
  int fd = mkostemp(&name[0], O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  // The final mode is set before any byte lands, so a user file never holds a
  // password in a file that others may read.
  bool ok = fchmod(fd, mode) == 0 && writeAll(fd, content) && fsync(fd) == 0;
  int savedErrno = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) return fail(name, savedErrno, error);
  *tempPath = name;
  return true;
}

bool commitTempFile(const std::string& tempPath, const std::string& path, std::string* error) {
  int fd = open(tempPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    int savedErrno = errno;
    if (fd >= 0) close(fd);
    return fail(tempPath, savedErrno, error);
  }
  close(fd);
  return renameInto(tempPath, path, error);
}

bool replaceFile(const std::string& path, const std::string& content, mode_t mode,
                 std::string* error) {
  std::string tempPath;
  return writeTempFile(path, content, mode, &tempPath, error) &&
         renameInto(tempPath, path, error);
}

std::vector<std::string> removeLeftoverTempFiles(const std::string& path) {
  std::vector<std::string> removed;
  std::set<std::string> places = {path, resolveLinks(path)};
  for (const std::string& place : places) {
    const std::string dir = directoryOf(place);
    const std::string base = baseNameOf(place);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    while (dirent* entry = readdir(d)) {
      std::string name = entry->d_name;
      if (!isTempName(name, base)) continue;
      std::string leftover = dir + "/" + name;
      struct stat st;
      // Only regular files: a link or directory of that name is not ours.
      if (lstat(leftover.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          unlink(leftover.c_str()) == 0) {
        removed.push_back(leftover);
      }
    }
    closedir(d);
  }
  return removed;
}
