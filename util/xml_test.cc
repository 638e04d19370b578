// The XML element helpers.
#include "util/xml.h"

#include <string>

#include "gtest/gtest.h"

namespace {

TEST(XmlHelpersTest, ElementsWithoutWhitespaceOrEscaping) {
  EXPECT_EQ(xmlIntElement("listener", 1883), "<listener>1883</listener>");
  EXPECT_EQ(xmlIntElement("n", -1), "<n>-1</n>");
  EXPECT_EQ(xmlIntElement("n", 0), "<n>0</n>");
  // The int32 minimum checks the sign together with a ten-digit magnitude.
  EXPECT_EQ(xmlIntElement("n", -2147483648LL), "<n>-2147483648</n>");
  // The content is copied as it stands, with no escaping.
  EXPECT_EQ(xmlTextElement("sn", "a<b>&c d"), "<sn>a<b>&c d</sn>");
  EXPECT_EQ(xmlTextElement("e", ""), "<e></e>");
  EXPECT_EQ(xmlBoolElement("f", true), "<f>true</f>");
  EXPECT_EQ(xmlBoolElement("f", false), "<f>false</f>");
  std::string appended = "<r>";
  appendXmlIntElement(&appended, "i", 65534);
  // A length of 3 keeps the NUL inside the string. This shows that content is copied by size
  // rather than up to a terminator, and it is why the expected text is also built with an explicit
  // length of 37.
  appendXmlTextElement(&appended, "t", std::string("x\0y", 3));
  appendXmlBoolElement(&appended, "b", false);
  EXPECT_EQ(appended, std::string("<r><i>65534</i><t>x\0y</t><b>false</b>", 37));
  EXPECT_STREQ(boolText(true), "true");
  EXPECT_STREQ(boolText(false), "false");
}

// The last case gives five U+FFFD. U+FFFF decodes but is refused as one unit of three bytes, while
// F4 90 80 80 fails to decode and each of its four bytes is replaced on its own.
TEST(XmlHelpersTest, EscapeXmlText) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain $7$abc+/=", "plain $7$abc+/="},
      {"<b>&co", "&lt;b&gt;&amp;co"},
      {"&amp;", "&amp;amp;"},
      {"a\"'\t\r\n", "a\"'\t\r\n"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      // What XML does not allow would make the whole answer unreadable.
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"\x1B[31m", "\xEF\xBF\xBD[31m"},
      {"\xFF<\xC3(", "\xEF\xBF\xBD&lt;\xEF\xBF\xBD("},
      {"\xEF\xBF\xBF\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // A failure also prints its input, so the failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(escapeXmlText(c.in), c.out) << c.in;
}

}  // namespace
