// Atomic file replacement (see atomic_file.h).
#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

bool fail(const std::string& tempPath, int savedErrno, std::string* error) {
  unlink(tempPath.c_str());
  if (error) *error = std::strerror(savedErrno);
  errno = savedErrno;
  return false;
}

// Renames the synced temporary file over `path` and makes the rename durable.
bool renameInto(const std::string& tempPath, const std::string& path, std::string* error) {
  if (rename(tempPath.c_str(), path.c_str()) != 0) return fail(tempPath, errno, error);
  // A failure to sync the directory does not undo the new file.
  int dirFd = open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
  std::string name = path + ".XXXXXX";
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
