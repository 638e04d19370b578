#include "util/base64.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

const std::string kInvalidMessage = "Input is not valid base64-encoded data.";

TEST(Base64Test, EncodesBothAlphabets) {
  struct Case {
    std::string bytes;
    std::string standard;
    std::string urlSafe;
  };
  const Case cases[] = {
      // RFC 4648, section 10.
      {"", "", ""},
      {"f", "Zg==", "Zg.."},
      {"fo", "Zm8=", "Zm8."},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg.."},
      {"fooba", "Zm9vYmE=", "Zm9vYmE."},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // The two characters that differ between the alphabets.
      {"\xFB\xFF", "+/8=", "-_8."},
      {"\xFB\xEF\xBE", "++++", "----"},
      {"\xFF\xFF\xFF", "////", "____"},
      // A zero byte is data, not an end mark.
      {std::string("\0", 1), "AA==", "AA.."},
      {std::string("f\0o", 3), "ZgBv", "ZgBv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("standard " + c.standard);
    EXPECT_EQ(Base64Codec::base64Encode(c.bytes), c.standard);
    EXPECT_EQ(Base64Codec::base64Encode(c.bytes, true), c.urlSafe);
    EXPECT_EQ(Base64Codec::base64Decode(c.standard), c.bytes);
    EXPECT_EQ(Base64Codec::base64Decode(c.urlSafe), c.bytes);
  }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (size_t length = 0; length <= bytes.size(); length += 85) {
    std::string input = bytes.substr(0, length);
    for (bool urlSafe : {false, true}) {
      std::string text = Base64Codec::base64Encode(input, urlSafe);
      EXPECT_EQ(text.size(), 4 * ((length + 2) / 3));
      EXPECT_EQ(Base64Codec::base64Decode(text), input) << "length " << length;
    }
  }
}

TEST(Base64Test, DecoderAcceptsLenientForms) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      // Pads are optional.
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"+/8", "\xFB\xFF"},
      {"-_8", "\xFB\xFF"},
      // Alphabets and pad characters mix freely.
      {"+_8=", "\xFB\xFF"},
      {"-/8.", "\xFB\xFF"},
      {"Zg=.", "f"},
      {"Zg.=", "f"},
      // A pad does not end the input.
      {"Zg==Zm9v", "ffoo"},
      {"Zg..Zm8=Zg", "ffof"},
      // A pad at the third position ends the group: the fourth is not examined.
      {"Zg=x", "f"},
      {"Zg= Zg==", "ff"},
      // Left-over low bits of a short group are ignored.
      {"Zh==", "f"},
      {"Zm9=", "fo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Codec::base64Decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64Test, DecoderRejectsInvalidCharacters) {
  const std::string errors[] = {
      "Zm 9v",     "=Zg=",     "Z===", ".Zg.",    "Zm9v\nZg=", "Zm9v\r\n",
      "Zm9v\tZg=", "Zm9v Zg=", "Zm!v", "Zm9\x80", "Zm8*",      std::string("Zm\0v", 4),
  };
  for (const std::string& text : errors) {
    try {
      Base64Codec::base64Decode(text);
      ADD_FAILURE() << "decoded " << text;
    } catch (const std::out_of_range&) {
      ADD_FAILURE() << "out of range instead of invalid: " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), kInvalidMessage) << text;
    }
  }
}

TEST(Base64Test, LengthOneMoreThanMultipleOfFourIsOutOfRange) {
  // The second character of the last group is read first, so the lone last
  // character fails as out of range even when it is itself invalid.
  for (const std::string text : {"Z", "Zm9vZ", "Zm9v=", "Zm9v ", "Zg==Zm9v."}) {
    EXPECT_THROW(Base64Codec::base64Decode(text), std::out_of_range) << text;
  }
}

TEST(Base64Test, RemoveLineFeedsFlag) {
  EXPECT_EQ(Base64Codec::base64Decode("Zm9v\n", true), "foo");
  EXPECT_EQ(Base64Codec::base64Decode("Zm\n9v\nYm\nFy\n", true), "foobar");
  EXPECT_EQ(Base64Codec::base64Decode("\n\n", true), "");
  // Without the flag a line feed is an invalid character (or, at the end, makes
  // the length 4k+1).
  EXPECT_THROW(Base64Codec::base64Decode("Zm9v\n", false), std::out_of_range);
  EXPECT_THROW(Base64Codec::base64Decode("Zm9v\nZg=", false), std::runtime_error);
  // Only "\n" goes; a carriage return stays and is invalid.
  EXPECT_THROW(Base64Codec::base64Decode("Zm\r\n9v\r\n", true), std::runtime_error);
  // Removing line feeds can turn a text into a 4k+1 one.
  EXPECT_THROW(Base64Codec::base64Decode("Zm9v\nZ", true), std::out_of_range);
}

TEST(Base64Test, EveryTruncationDecodesToAPrefixOrIsOutOfRange) {
  for (const std::string full : {"Zm9vYmFy", "Zm9vYg==", "Zg==Zm8=Zm9v", "-_8.+/8="}) {
    const std::string bytes = Base64Codec::base64Decode(full);
    for (size_t length = 0; length < full.size(); ++length) {
      std::string text = full.substr(0, length);
      if (length % 4 == 1) {
        EXPECT_THROW(Base64Codec::base64Decode(text), std::out_of_range) << text;
      } else {
        std::string decoded = Base64Codec::base64Decode(text);
        EXPECT_EQ(bytes.compare(0, decoded.size(), decoded), 0) << text;
      }
    }
  }
}

}  // namespace
