// Fuzzes the /proc readers on arbitrary file content. The input is cut at each
// line "----" into meminfo, the system's stat, the task's stat and its statm;
// missing parts mean missing files. The status fragment must always match the
// figures it reports.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "util/system_stats.h"

namespace {

constexpr int32_t kTaskId = 4242;

void require(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "proc_stats_fuzzer: %s\n", what);
    abort();
  }
}

void placeFile(const std::string& path, const std::vector<std::string>& parts, size_t index) {
  if (index < parts.size()) {
    fuzz_support::writeFile(path, parts[index]);
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quietLog();
  const std::string root = fuzz_support::scratchDir() + "/proc";
  const std::string task = root + "/" + std::to_string(kTaskId);
  static const bool made = [&] {
    mkdir(root.c_str(), 0700);
    mkdir(task.c_str(), 0700);
    return true;
  }();
  (void)made;

  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts = fuzz_support::split(text, "\n----\n");
  placeFile(root + "/meminfo", parts, 0);
  placeFile(root + "/stat", parts, 1);
  placeFile(task + "/stat", parts, 2);
  placeFile(task + "/statm", parts, 3);

  SystemStats stats(root);
  if (stats.readMemInfo()) {
    std::string expected = "<MemTotal>" + std::to_string(stats.memTotal) + "</MemTotal><MemFree>" +
                           std::to_string(stats.memFree) + "</MemFree><MemAvailable>" +
                           std::to_string(stats.memAvailable) + "</MemAvailable>";
    require(stats.memInfoXml == expected, "fragment does not match the figures");
  } else {
    require(stats.memInfoXml.empty(), "failed reading changed the fragment");
  }
  stats.sampleTask(kTaskId);
  return 0;
}
