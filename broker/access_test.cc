/*
 * Tests of topic filter checks, per-account rule parsing, writing and reading back the permission
 * file, and collecting names from a user file. Each case feeds literal text to the functions and
 * compares the result or the start of the reason. The round-trip test also feeds every truncation
 * of the written file to the parser to show that it ends without harm.
 */
#include "broker/access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(AccessRulesTest, TopicFilters) {
  const std::string good[] = {
      "#", "+", "a", "a/b", "a/#", "+/+/#", "/", "a//b", "$SYS/#", "caf\xC3\xA9/\xF0\x9F\x98\x80",
      "with space/x", "100%", std::string(65535, 'a'),
  };
  for (const std::string& filter : good) {
    EXPECT_EQ(refusedFilter(filter), nullptr) << filter;
  }
  const std::string bad[] = {
      "", "a#", "#/a", "a/#/b", "a/b#", "a+", "+a/b", "a/+b", "a\xFF", "\xC0\xAF",
      "\xED\xA0\x80", std::string("a\0b", 3), "a\tb", "a\x7F", "a\xC2\x85", " a", "a ",
      std::string(65536, 'a'),
  };
  for (const std::string& filter : bad) {
    // Only 20 bytes are printed so that a failure of the 65536-byte case stays readable.
    EXPECT_NE(refusedFilter(filter), nullptr) << filter.substr(0, 20);
  }
}

TEST(AccessRulesTest, RulesOfAnAccountAndOfAnonymousClients) {
  const std::string alice = "alice";
  AccessRules rules;
  std::string why;
  // The text mixes a CR LF end, an empty line and two "%u" in one filter, all of which must parse.
  ASSERT_TRUE(parseAccessRules("read camera/#\r\n\nwrite home/%u/%u\ndeny camera/secret\n"
                               "readwrite #\n", &alice, &rules, &why));
  const AccessRules expected = {{"read", "camera/#"},
                                {"write", "home/alice/alice"},
                                {"deny", "camera/secret"},
                                {"readwrite", "#"}};
  EXPECT_EQ(rules, expected);
  ASSERT_TRUE(parseAccessRules("", &alice, &rules, &why));
  EXPECT_TRUE(rules.empty()) << "no rules: no access";

  const std::string wild = "a+b";
  const struct {
    const char* text;
    const std::string* account;
    const char* why;
  } errors[] = {
      {"read a\nRead b", &alice, "line 2 is not"},
      {"read", &alice, "line 1 is not"},
      {"topic read a", &alice, "line 1 is not"},
      {"read a\n\nwrite a/#/b", &alice, "line 3 holds a topic filter with \"#\""},
      {"read x/%c", &alice, "line 1 holds %c"},
      {"read x/%u", nullptr, "line 1 holds %u, and anonymous clients have no name"},
      {"read x/%u", &wild, "line 1 holds %u, and the account's name holds"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.text);
    // Filling `rules` beforehand lets the last check see whether a failed parse touched it.
    rules = expected;
    EXPECT_FALSE(parseAccessRules(e.text, e.account, &rules, &why));
    // rfind with position 0 returns 0 only when `why` starts with the expected text.
    EXPECT_EQ(why.rfind(e.why, 0), 0u) << why;
    EXPECT_EQ(rules, expected) << "changed on failure";
  }
}

// What the daemon writes reads back as the same list; every truncation of it
// parses or is refused without harm.
TEST(AccessRulesTest, FileRoundTrip) {
  AccessList stored;
  stored.anonymous = {{"read", "public/#"}};
  // "gone" is not in `names` and must be dropped; "a b" checks a name with a space.
  stored.accounts = {{"cam", {{"write", "camera/1/#"}}}, {"gone", {}}, {"a b", {}}};
  const std::vector<std::string> names = {"new", "cam", "a b"};
  const AccessList list = accessForAccounts(stored, names);
  ASSERT_EQ(list.accounts.size(), 3u);
  EXPECT_EQ(list.accounts[0].second, fullAccess()) << "an account without rules";
  EXPECT_TRUE(list.accounts[2].second.empty()) << "no access stays no access";

  const std::string text = accessFileText(list);
  EXPECT_NE(text.find("topic read public/#\n\nuser new\ntopic readwrite #\ntopic read $SYS/#\n\n"
                      "user cam\ntopic write camera/1/#\n\nuser a b\n"),
            std::string::npos)
      << text;
  AccessList back;
  std::string why;
  ASSERT_TRUE(parseAccessFile(text, &names, &back, &why)) << why;
  EXPECT_EQ(accessFileText(back), text);
  EXPECT_EQ(accessXml(back),
            "<anonymous><rule>read public/#</rule></anonymous>"
            "<account><username>new</username><rule>readwrite #</rule><rule>read $SYS/#</rule>"
            "</account><account><username>cam</username><rule>write camera/1/#</rule></account>"
            "<account><username>a b</username></account>");
  // textLines strips only one of the two CRs, and the one left refuses the name.
  EXPECT_FALSE(parseAccessFile("user cam\r\r\n", nullptr, &back, &why));
  EXPECT_EQ(why, "line 1 names an account with a control character");
  for (size_t size = 0; size < text.size(); ++size) {
    // The results are ignored; each prefix must only parse or be refused without harm.
    parseAccessFile(text.substr(0, size), &names, &back, &why);
  }

  // As the broker reads it: "topic FILTER" is readwrite, CR LF line ends.
  ASSERT_TRUE(parseAccessFile("topic a/b\r\n# note\r\nuser cam\r\ntopic deny x\r\n", &names, &back,
                              &why))
      << why;
  EXPECT_EQ(back.anonymous, (AccessRules{{"readwrite", "a/b"}}));
  EXPECT_EQ(back.accounts[0].second, (AccessRules{{"deny", "x"}}));
}

TEST(AccessRulesTest, AccountNamesOfTheUserFile) {
  EXPECT_EQ(accountNamesOf("b:$7$x\na:$7$y\n\nb:$7$z\n:$7$w\nc\nd\r:$7$v\n"),
            (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(accountNamesOf("").empty());
}

}  // namespace
