// Download text and whole-file uploads (see file_transfer.h).
#include "broker/file_transfer.h"

#include <fstream>
#include <string>

#include "util/atomic_file.h"
#include "util/log.h"

bool fileExists(const std::string& path) {
  std::ifstream file(path);
  return file.is_open();
}

std::string readWithCrLf(const std::string& path) {
  std::string result;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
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
