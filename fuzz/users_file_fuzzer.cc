// Fuzzes the readers of the user file: the account listing and the download
// text, on arbitrary file content. The listing must escape everything it copies
// from the file, so apart from its own tags it holds no "<" or ">".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/isolated_manager.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "users_file_fuzzer: %s\n", what);
    abort();
  }
}

std::string withoutTags(std::string text) {
  for (const char* tag : {"<user>", "</user>", "<username>", "</username>", "<password>",
                          "</password>"}) {
    const std::string needle = tag;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
      text.erase(at, needle.size());
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quietLog();
  BrokerManager manager(fuzz_support::isolated());
  fuzz_support::writeFile(manager.options().usersPath, data, size);
  fuzz_support::writeFile(manager.options().configPath, data, size);

  std::string listing;
  if (manager.listUsers(&listing)) {
    require(withoutTags(listing).find_first_of("<>") == std::string::npos,
            "unescaped markup in the listing");
  }
  std::string users = manager.readUsersFile();
  require(users.size() <= 2 * size + 2, "download text grew beyond the line ends");
  std::string config;
  manager.readConfigFile(&config);
  return 0;
}
