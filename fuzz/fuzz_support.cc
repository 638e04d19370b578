// Helpers shared by the fuzz targets (see fuzz_support.h).
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "util/log.h"

namespace fuzz_support {

namespace {

// Removes each entry and returns 0, so the walk goes on even when a removal fails.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// FTW_DEPTH visits a directory's contents before the directory itself, so each directory is
// already empty when removed; FTW_PHYS removes symbolic links rather than following them.
void removeScratchDir() { nftw(scratchDir().c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace

const std::string& scratchDir() {
  // Built once, on the first call: a fresh directory under TMPDIR, or under /tmp when TMPDIR is
  // unset or empty.
  static const std::string path = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qev-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      perror("mkdtemp");
      std::abort();
    }
    mkdir((pattern + "/localdata").c_str(), 0700);
    return pattern;
  }();
  // The removal is registered once, and only after the directory exists.
  static const bool registered = (atexit(removeScratchDir), true);
  (void)registered;
  return path;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void writeFile(const std::string& path, const std::string& text) {
  writeFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void quietLog() {
  debugLevel = 0;
  // Only the first call sends stdout to /dev/null. The flush first keeps earlier buffered output
  // from being lost.
  static const bool redirected = [] {
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
    return true;
  }();
  (void)redirected;
}

// Keeps empty parts: "a\n\nb" gives "a", "", "b".
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t found = text.find(separator, start);
    if (found == std::string::npos) break;
    parts.push_back(text.substr(start, found - start));
    start = found + separator.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace fuzz_support
