// docs/control.md, the integrators' reference of the control interface, against
// the dispatcher: it names every key the dispatcher knows, in the order they are
// tried, and its curl examples use no key the dispatcher lacks.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/test_support.h"
#include "web/dispatcher.h"

namespace {

std::vector<std::string> referenceLines() {
  std::istringstream in(testing_support::readFile(std::string(QEV_SOURCE_DIR) + "/docs/control.md"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each key has its own heading: ### `key`
std::vector<std::string> documentedKeys() {
  const std::string open = "### `";
  std::vector<std::string> keys;
  for (const std::string& line : referenceLines()) {
    if (line.compare(0, open.size(), open) != 0) continue;
    const size_t close = line.find('`', open.size());
    if (close != std::string::npos) keys.push_back(line.substr(open.size(), close - open.size()));
  }
  return keys;
}

// The keys of each curl line's query: curl ... "$C?key=value&key" ...
std::vector<std::string> exampleKeys() {
  std::vector<std::string> keys;
  for (const std::string& line : referenceLines()) {
    const size_t question = line.find('?');
    if (line.compare(0, 5, "curl ") != 0 || question == std::string::npos) continue;
    const size_t query = question + 1;
    const std::string pairs = line.substr(query, line.find_first_of("\"' ", query) - query);
    std::istringstream in(pairs);
    for (std::string pair; std::getline(in, pair, '&');) {
      if (!pair.empty()) keys.push_back(pair.substr(0, pair.find('=')));
    }
  }
  return keys;
}

std::string missingFrom(const std::vector<std::string>& keys,
                        const std::vector<std::string>& from) {
  std::string missing;
  for (const std::string& key : keys) {
    if (std::find(from.begin(), from.end(), key) == from.end()) missing += " " + key;
  }
  return missing.empty() ? " none" : missing;
}

TEST(ControlReferenceTest, ListsEveryDispatcherKeyInOrder) {
  const std::vector<std::string> known = dispatcherKeys();
  const std::vector<std::string> documented = documentedKeys();
  EXPECT_EQ(known, documented) << "not in docs/control.md:" << missingFrom(known, documented)
                               << "\nnot in the dispatcher:" << missingFrom(documented, known);
}

TEST(ControlReferenceTest, ExamplesUseOnlyDispatcherKeys) {
  const std::vector<std::string> examples = exampleKeys();
  // "name" is echoed by the request loop, not dispatched.
  std::vector<std::string> known = dispatcherKeys();
  known.push_back("name");
  ASSERT_GT(examples.size(), 10u);
  EXPECT_EQ(" none", missingFrom(examples, known));
  // Every group has an example.
  for (const char* key : {"getStatusXML", "listener", "saveConfig", "mqtt_start", "addUser",
                          "getUsersXML", "downloadConfigBase64", "uploadConfigBase64"}) {
    EXPECT_NE(0, std::count(examples.begin(), examples.end(), key)) << "no example uses " << key;
  }
}

}  // namespace
