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

void requireLevelsInRange(const BrokerSettings& settings) {
  int32_t level = debugLevel.load();
  require(level >= 0 && level <= 5, "debug level out of 0..5");
  require(settings.brokerDebugLevel >= 0 && settings.brokerDebugLevel <= 5,
          "broker debug level out of 0..5");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quietLog();
  const std::string text(reinterpret_cast<const char*>(data), size);

  BrokerSettings settings;
  for (const std::string& line : fuzz_support::split(text, "\n")) {
    try {
      parseDebugLevel(line);
    } catch (const std::out_of_range&) {
    }
    try {
      parseBrokerDebugLevel(line, &settings);
    } catch (const std::out_of_range&) {
    }
    requireLevelsInRange(settings);
  }

  // With both files present loadConfig only reads; it creates nothing and runs
  // no tool.
  debugLevel = 0;
  BrokerManager loading(fuzz_support::isolated());
  fuzz_support::writeFile(loading.options().configPath, data, size);
  fuzz_support::writeFile(loading.options().usersPath, "user:$7$hash\n");
  loading.loadConfig();
  requireLevelsInRange(loading.settings());

  fuzz_support::quietLog();
  return 0;
}
