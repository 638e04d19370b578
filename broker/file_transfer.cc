// Download text and whole-file uploads (see file_transfer.h).
#include "broker/file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/atomic_file.h"
#include "util/log.h"
#include "util/read_file.h"
#include "util/text.h"

// Opens for reading rather than calling stat, so a file that is present but unreadable counts as
// absent; the descriptor is only a probe and is closed at once.
bool fileExists(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool fileMissing(const std::string& path) {
  struct stat st;
  // Any stat failure other than ENOENT, such as EACCES on a path component, gives false, so doubt
  // never counts as missing.
  return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string readWithCrLf(const std::string& path) {
  std::string text;
  readFileText(path, &text);
  std::string result;
  // Room for the added CRs, guessed at one per 16 bytes: a 160-byte file reserves 170.
  result.reserve(text.size() + text.size() / 16);
  for (const std::string& line : splitLines(text)) {
    result += line;
    result += "\r\n";
  }
  return result;
}

bool replaceWholeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::string error;
  if (replaceFile(path, text, mode, &error)) return true;
  DIAG_LOG(kLogFailure, "Can't write %s", path.c_str());
  DIAG_LOG(kLogFailure, "%s: %s", path.c_str(), error.c_str());
  return false;
}
