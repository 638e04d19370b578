// Fuzzes the reading of the configuration file at start-up: the two header
// parsers on every line, and loadConfig on the whole input as the file. Only a
// number too large for int32 may escape a parser (as std::out_of_range), and the
// levels taken must stay within 0..5.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fuzz/isolated_manager.h"
#include "util/log.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "config_header_fuzzer: %s\n", what);
    abort();
  }
}

void requireLevelsInRange(const BrokerManager& manager) {
  int32_t level = debugLevel.load();
  require(level >= 0 && level <= 5, "debug level out of 0..5");
  require(manager.settings.brokerDebugLevel >= 0 && manager.settings.brokerDebugLevel <= 5,
          "broker debug level out of 0..5");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quietLog();
  const std::string text(reinterpret_cast<const char*>(data), size);

  BrokerManager manager;
  fuzz_support::isolate(manager);
  for (const std::string& line : fuzz_support::split(text, "\n")) {
    try {
      parseDebugLevel(line);
    } catch (const std::out_of_range&) {
    }
    try {
      parseBrokerDebugLevel(line, &manager.settings);
    } catch (const std::out_of_range&) {
    }
    requireLevelsInRange(manager);
  }

  // With both files present loadConfig only reads; it creates nothing and runs
  // no tool.
  debugLevel = 0;
  BrokerManager loading;
  fuzz_support::isolate(loading);
  fuzz_support::writeFile(loading.configPath, data, size);
  fuzz_support::writeFile(loading.usersPath, "user:$7$hash\n");
  loading.loadConfig();
  requireLevelsInRange(loading);

  fuzz_support::quietLog();
  return 0;
}
