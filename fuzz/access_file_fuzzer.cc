// Fuzzes the readers of topic rules: an uploaded permission file and the rules
// of setAccess, on arbitrary text. What either takes must come out of the
// file writer as a file that reads back to the same list, and every filter it
// holds must pass the filter check; the list as XML holds no markup of its own.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "broker/access.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "access_file_fuzzer: %s\n", what);
    abort();
  }
}

void checkList(const AccessList& list) {
  const std::string text = accessFileText(list);
  AccessList back;
  std::string why;
  require(parseAccessFile(text, nullptr, &back, &why), "the written file does not read back");
  require(accessFileText(back) == text, "the written file reads back otherwise");
  std::string xml = accessXml(list);
  for (const char* tag : {"<anonymous>", "</anonymous>", "<account>", "</account>", "<username>",
                          "</username>", "<rule>", "</rule>"}) {
    const std::string needle = tag;
    for (size_t at = xml.find(needle); at != std::string::npos; at = xml.find(needle, at)) {
      xml.erase(at, needle.size());
    }
  }
  require(xml.find_first_of("<>") == std::string::npos, "unescaped markup in the list");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string why;

  AccessList list;
  if (parseAccessFile(text, nullptr, &list, &why)) {
    for (const auto& account : list.accounts) {
      for (const AccessRule& rule : account.second) {
        require(refusedFilter(rule.filter) == nullptr, "a bad filter was taken from the file");
      }
    }
    checkList(list);
  }

  const std::string name = "cam";
  AccessRules rules;
  if (parseAccessRules(text, &name, &rules, &why)) {
    for (const AccessRule& rule : rules) {
      require(refusedFilter(rule.filter) == nullptr, "a bad filter was taken from the rules");
    }
    AccessList one;
    one.accounts.push_back({name, rules});
    checkList(one);
  }
  return 0;
}
