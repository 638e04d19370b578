// Every example of docs/control.md, run as written against the real system:
// the daemon and its broker behind nginx, real curl and mosquitto_pub, in the
// order of the document. Under each command the document shows its answer as
// "# " lines ("\n" a line end, "\r" a carriage return, "…" any text); the
// output must match it, so the reference cannot drift from what the daemon
// says. The document's broker ports 1883 and 1884 and its TLS port 8883
// become free ones, in commands and in the listeners of answers; $CAMERA is
// nginx's address. Commands run in bash, as an operator's shell would.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <utility>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/nginx_server.h"
#include "testing/test_daemon.h"
#include "testing/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::readFile;
using testing_support::TestDaemon;

struct Example {
  std::string command;   // shell text, continuation lines joined
  std::string expected;  // the answer as documented
  bool answered = false;  // the document shows an answer
};

// The commands of every ```sh block of the document.
std::vector<Example> documentedExamples() {
  std::istringstream in(readFile(std::string(QEV_SOURCE_DIR) + "/docs/control.md"));
  std::vector<Example> examples;
  bool inBlock = false;
  bool continued = false;
  for (std::string line; std::getline(in, line);) {
    if (!inBlock) {
      inBlock = line == "```sh";
      continue;
    }
    if (line == "```") {
      inBlock = false;
      continue;
    }
    if (line.compare(0, 2, "# ") == 0 && !examples.empty()) {
      Example& last = examples.back();
      if (last.answered) last.expected += "\n";
      last.expected += line.substr(2);
      last.answered = true;
      continue;
    }
    if (continued) {
      examples.back().command += "\n" + line;
    } else {
      examples.push_back(Example{line, "", false});
    }
    const char end = line.empty() ? '\0' : line.back();
    continued = end == '\\' || end == '|';
  }
  return examples;
}

// The documented answer as a pattern: "\n" a line end, "…" any text.
std::regex answerPattern(const std::string& expected) {
  static const std::string kAny = "\xe2\x80\xa6";
  std::string pattern;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected.compare(i, kAny.size(), kAny) == 0) {
      pattern += "[\\s\\S]*?";
      i += kAny.size() - 1;
    } else if (expected.compare(i, 2, "\\n") == 0 || expected.compare(i, 2, "\\r") == 0) {
      pattern += expected.substr(i, 2);
      ++i;
    } else if (std::string("\\^$.|?*+()[]{}").find(expected[i]) != std::string::npos) {
      pattern += std::string("\\") + expected[i];
    } else {
      pattern += expected[i];
    }
  }
  return std::regex(pattern);
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(ControlExamplesTest, EveryExampleAnswersAsDocumented) {
  if (geteuid() == 0) GTEST_SKIP() << "run as an unprivileged user (scripts/lib.sh: as_app_user)";
  const std::vector<Example> examples = documentedExamples();
  ASSERT_GT(examples.size(), 20u);

  // Everything but the ports runs as written, in a directory of its own that
  // holds the files the examples name.
  const std::string first = std::to_string(testing_support::freePort());
  const std::string second = std::to_string(testing_support::freePort());
  const std::string tls = std::to_string(testing_support::freePort());
  testing_support::BrokerConfig config;
  config.listener = first;
  config.debugLevel = 1;
  config.brokerDebugLevel = 1;
  config.serial = "ACCC8E000001";
  TestDaemon daemon("ACCC8E000001", testing_support::brokerConfig(config));
  daemon.start();
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.output();
  testing_support::NginxServer nginx(daemon.dir().file("nginx"), daemon.socketPath());
  ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
  ASSERT_TRUE(testing_support::waitForPort(std::stoi(first), 30s));
  const std::string work = daemon.dir().file("examples");
  ASSERT_EQ(testing_support::runCommand({"mkdir", "-p", work}), 0);
  testing_support::writeFile(work + "/pw.txt", "hub-secret\n");

  for (const Example& example : examples) {
    const std::string command = replaceAll(
        replaceAll(replaceAll(example.command, "1883", first), "1884", second), "8883", tls);
    std::string output;
    testing_support::runCommand(
        {"env", "C=" + nginx.url(TestDaemon::kControlPath), "CAMERA=127.0.0.1:" + std::to_string(nginx.port()),
         "bash", "-c", "cd " + work + " && " + command},
        &output, 30s);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    std::string expected = example.expected;
    for (const char* form : {"<listener>%s<", "listener %s\\r", "<tls_listener>%s<"}) {
      for (const auto& port : {std::make_pair("1883", first), std::make_pair("1884", second),
                               std::make_pair("8883", tls)}) {
        char documented[32];
        char used[32];
        snprintf(documented, sizeof documented, form, port.first);
        snprintf(used, sizeof used, form, port.second.c_str());
        expected = replaceAll(expected, documented, used);
      }
    }
    while (expected.size() >= 2 && expected.compare(expected.size() - 2, 2, "\\n") == 0) {
      expected.resize(expected.size() - 2);
    }
    EXPECT_TRUE(std::regex_match(output, answerPattern(expected)))
        << "$ " << example.command << "\ndocumented: " << example.expected
        << "\nanswered:   " << output;
  }
}

}  // namespace
