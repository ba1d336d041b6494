/*
 * Checks the text conversions used for URLs, HTML, XML, headers, hashes, Base64, sizes and peer
 * addresses. Most tests run a table of inputs with exact expected outputs, chosen around the edges
 * of each rule. Strings with zero bytes carry an explicit length, so that they are not cut short.
 * Where two functions are inverses, such as escaping and unescaping, they are also run against
 * each other.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

// The text is searched for within the captured output, since a log line may carry more than the
// message.
constexpr std::string_view kTruncation =
    "error decoding escaped string - possible truncation, halting decode\n";

struct UnescapeCase {
  std::string in;
  std::string out;
  bool logsTruncation;
};

TEST(UrlUnescape, DecodesEscapesPlusAndTruncation) {
  // Escapes take two characters whatever they are, and a bad digit counts as 0: "%4z" gives 4 * 16
  // + 0 = 0x40 and "%z4" gives 0x04. With fewer than two characters left, decoding stops and keeps
  // what it has so far.
  const UnescapeCase kCases[] = {
      {"a+b%20c", "a b c", false},
      {"%41%4a%4A", "AJJ", false},
      {"100%", "100", true},
      {"%4", "", true},
      {"ab%4", "ab", true},
      {"%41%", "A", true},
      {"%41", "A", false},  // exactly two characters after "%" is enough
      {"%zz", "\0"s, false},
      {"%4zX", "\x40X", false},  // both characters consumed, the bad one counts as 0
      {"%z4", "\x04", false},
      {"%00x", "\0x"s, false},
      {"%ff%FF", "\xff\xff", false},
      {"%2B+", "+ ", false},  // an escaped plus stays a plus
      {"%25", "%", false},    // an escaped "%" is not decoded again
      {"\x80\xff", "\x80\xff", false},
      {"", "", false},
  };
  for (const UnescapeCase& c : kCases) {
    SCOPED_TRACE(c.in);
    // Capturing separately for each case ties a logged warning to the input that caused it.
    testing::internal::CaptureStdout();
    EXPECT_EQ(UrlUnescape(c.in), c.out);
    const std::string logged = testing::internal::GetCapturedStdout();
    if (c.logsTruncation) {
      EXPECT_NE(logged.find(kTruncation), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
  }
}

// The three outputs differ in two ways: query writes a space as "+" while the others use "%20",
// and link leaves the delimiters of a complete URL, such as ":", "/" and "&", unescaped.
struct EscapeCase {
  std::string in;
  std::string query;   // UrlEscape
  std::string link;    // UrlEscapeLink
  std::string strict;  // UrlEscapeStrict
};

TEST(UrlEscape, ThreeFlavours) {
  const EscapeCase kCases[] = {
      {"a b&c", "a+b%26c", "a%20b&c", "a%20b%26c"},
      {"http://h:1/p?q=1&r=s t", "http%3A%2F%2Fh%3A1%2Fp%3Fq%3D1%26r%3Ds+t",
       "http://h:1/p?q=1&r=s%20t", "http%3A%2F%2Fh%3A1%2Fp%3Fq%3D1%26r%3Ds%20t"},
      {"AZaz09", "AZaz09", "AZaz09", "AZaz09"},
      {"!'()*-._~", "!'()*-._~", "!'()*-._~", "!'()*-._~"},
      {"$+,;@", "%24%2B%2C%3B%40", "$+,;@", "%24%2B%2C%3B%40"},
      {"\"#%<>[]^`{|}\\", "%22%23%25%3C%3E%5B%5D%5E%60%7B%7C%7D%5C",
       "%22%23%25%3C%3E%5B%5D%5E%60%7B%7C%7D%5C", "%22%23%25%3C%3E%5B%5D%5E%60%7B%7C%7D%5C"},
      // Bytes at and above 128 are never letters; escapes use upper-case hex.
      {"\0\x7f\x80\xe9\xff"s, "%00%7F%80%E9%FF", "%00%7F%80%E9%FF", "%00%7F%80%E9%FF"},
      {"@\x5b`{", "%40%5B%60%7B", "@%5B%60%7B", "%40%5B%60%7B"},  // neighbours of the letters
      {"/:", "%2F%3A", "/:", "%2F%3A"},                           // neighbours of the digits
      {"", "", "", ""},
  };
  for (const EscapeCase& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UrlEscape(c.in), c.query);
    EXPECT_EQ(UrlEscapeLink(c.in), c.link);
    EXPECT_EQ(UrlEscapeStrict(c.in), c.strict);
  }
}

TEST(UrlEscape, EveryByteRoundTripsThroughUnescape) {
  std::string all;
  // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
  // never end.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(UrlUnescape(UrlEscapeStrict(all)), all);
  // This works although "+" decodes to a space, since a real plus is escaped as "%2B" first.
  EXPECT_EQ(UrlUnescape(UrlEscape(all)), all);
}

// A carriage return is swallowed only directly before a line feed. In "\r\r\n" the first one is
// followed by another, so it stays, and the remaining pair becomes one break.
TEST(HtmlEscape, MarkupAndLineBreaks) {
  const std::pair<std::string, std::string> kCases[] = {
      {"a<b\r\nc\nd", "a&lt;b<br>c<br>d"},
      {"<a href=\"x\">&amp;</a>", "&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt;"},
      {"a\rb", "a\rb"},  // a lone carriage return stays
      {"\r\r\n", "\r<br>"},
      {"\n\r", "<br>\r"},  // LF then CR is not a pair
      {"x\r", "x\r"},      // CR at the very end reads nothing past it
      {"'\0"s, "'\0"s},
      {"", ""},
  };
  for (const auto& [in, out] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(HtmlEscape(in), out);
  }
}

// A tag such as <br> has no meaning inside an attribute, so CR and LF each become their own
// character reference and the pair is not merged.
TEST(HtmlAttrEscape, LineBreaksBecomeCharacterReferences) {
  const std::pair<std::string, std::string> kCases[] = {
      {"a<b\r\nc\nd", "a&lt;b&#13;&#10;c&#10;d"},
      {"\"x\" & <y>", "&quot;x&quot; &amp; &lt;y&gt;"},
      {"a\rb", "a&#13;b"},
      {"plain name.torrent", "plain name.torrent"},
      {"'\0\t"s, "'\0\t"s},
  };
  for (const auto& [in, out] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(HtmlAttrEscape(in), out);
  }
}

// Existing percent signs are not escaped again, so a name that is already URL-escaped passes
// through unchanged.
TEST(HeaderValueEscape, OnlyBytesThatEndAHeaderOrItsQuotes) {
  const std::pair<std::string, std::string> kCases[] = {
      {"My%20File.torrent", "My%20File.torrent"},
      {"plain name (1).torrent", "plain name (1).torrent"},
      {"a\r\nSet-Cookie: x=1", "a%0D%0ASet-Cookie: x=1"},
      {"q\"uote\\d", "q%22uote%5Cd"},
      {"\x01\x1f\x7f\x20\x7e", "%01%1F%7F ~"},
      {"\0z"s, "%00z"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 stays as it is
  };
  for (const auto& [in, out] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(HeaderValueEscape(in), out);
  }
}

TEST(HashHex, ConvertsOnlyExactLengthsAndPureHex) {
  const std::string hash =
      "\x00\x01\x7f\x80\xab\xcd\xef\xff\x10\x20\x30\x40\x50\x60\x70\x90\xa0\xb0\xc0\xd0"s;
  ASSERT_EQ(hash.size(), 20u);
  const std::string hex =
      "00017f80abcdefff102030405060709"
      "0a0b0c0d0";
  EXPECT_EQ(HashToHex(hash), hex);
  EXPECT_EQ(HexToHash(hex), hash);
  // Upper-case digits are accepted on input, although HashToHex writes lower case.
  EXPECT_EQ(HexToHash("00017F80ABCDEFFF1020304050607090A0B0C0D0"), hash);

  // Lengths of 19, 21 and 0 bytes must all give an empty string, which is how both directions
  // report a refusal.
  EXPECT_EQ(HashToHex(hash.substr(0, 19)), "");
  EXPECT_EQ(HashToHex(hash + "x"), "");
  EXPECT_EQ(HashToHex(""), "");

  // Several entries are exactly 40 characters long, so a length check alone would let them pass.
  // One bad character at the start, in the middle or at the end must refuse the whole text.
  const std::string kRefused[] = {
      hex.substr(0, 39),
      hex + "0",
      "",
      "g" + hex.substr(1),
      hex.substr(0, 39) + "z",
      "<script>alert(1)</script>000000000000000",
      hex.substr(0, 20) + "\0"s + hex.substr(21),
      hex.substr(0, 10) + " " + hex.substr(11),
  };
  for (const std::string& in : kRefused) {
    SCOPED_TRACE(in);
    EXPECT_EQ(HexToHash(in), "");
  }
}

TEST(Base64Decode, AcceptsStandardEncodings) {
  // In "YR==" the letters stand for 24 and 17: the first byte is 24 * 4 + 1 = 97, or "a", and the
  // four leftover bits, 0001, become the high half of an extra byte, 0x10. In "YQ==" those bits
  // are zero, so the extra byte is zero and ends the text. That same rule cuts "YQBi" after "a".
  const std::pair<std::string_view, std::string> kCases[] = {
      {"dXNlcjpwYXNz", "user:pass"},
      {"QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Aladdin:open sesame"},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"fn5+", "~~~"},
      {"Pz8/", "???"},
      // Browsers send credentials in UTF-8.
      {"w6k6w7w=", "\xc3\xa9:\xc3\xbc"},
      {"/w==", "\xff"},
      // The result is zero-terminated text.
      {"YQBi", "a"},
      {"AGFi", ""},
      // Leftover bits of an incomplete byte show as one more byte.
      {"YR==", "a\x10"},
      {"YWJ=", "ab\x40"},
      {"Q===", "\x40"},
      {"A===", ""},
  };
  for (const auto& [in, out] : kCases) {
    SCOPED_TRACE(in);
    const std::optional<std::string> decoded = Base64Decode(in);
    // Success is asserted first because the next line reads the value, and an empty decoded text
    // still counts as success.
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, out);
  }
}

TEST(Base64Decode, RefusesMalformedInput) {
  const std::string_view kCases[] = {
      "",
      "YWJjZ",    // 5 characters
      "YWJ",      // not a multiple of 4
      "YWJjZA=",  // 7 characters
      "====",     // "=" before the last three
      "Y===Y===",
      "Y=Jj",  // "=" followed by data
      "YW=j",
      "YWJj====",  // a whole block of padding
      "YW J",      // outside the alphabet
      "YW-_",      // the URL-safe alphabet is not ours
      "YWJ\x80",
  };
  for (const std::string_view in : kCases) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(Base64Decode(in).has_value());
  }
  // The explicit length keeps the zero byte inside the input. Without it the text would be "YW"
  // and be refused for its length instead of for the character.
  EXPECT_FALSE(Base64Decode(std::string_view("YW\0j", 4)).has_value());
}

TEST(LowerCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(LowerCase("AZaz@[`{09"), "azaz@[`{09");
  // Bytes above 127 must not change, even those that are capital letters in Latin-1, and a zero
  // byte must not stop the conversion.
  EXPECT_EQ(LowerCase("\xc0\xc9\xde\0M"s), "\xc0\xc9\xde\0m"s);
}

TEST(NumberText, SignedAndUnsignedLimits) {
  EXPECT_EQ(IntToText(0), "0");
  EXPECT_EQ(IntToText(-1), "-1");
  EXPECT_EQ(IntToText(2147483647), "2147483647");
  EXPECT_EQ(IntToText(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(UnsignedToText(0), "0");
  EXPECT_EQ(UnsignedToText(4294967295u), "4294967295");
}

TEST(BytesToText, UnitsAndHundredths) {
  // The hundredths come from the remainder and are cut, not rounded: 1035 leaves 11, and 11 * 100
  // / 1024 is 1, hence "1.01 KB". This is why 1048575 shows as "1023.99 KB" and not as 1 MB. PB is
  // the largest unit, so its number may pass 1023, and negative amounts stay in bytes.
  const std::pair<int64_t, std::string_view> kCases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1025, "1.00 KB"},
      {1034, "1.00 KB"},  // 10 * 100 / 1024 rounds down
      {1035, "1.01 KB"},
      {1536, "1.50 KB"},
      {2047, "1.99 KB"},
      {1048575, "1023.99 KB"},
      {1048576, "1.00 MB"},
      {1073741824, "1.00 GB"},
      {1099511627776, "1.00 TB"},
      {1125899906842624, "1.00 PB"},
      {1125899906842624LL * 1024, "1024.00 PB"},
      {9223372036854775807LL, "8191.99 PB"},
      {-1, "-1 B"},
      {-1048576, "-1048576 B"},
  };
  for (const auto& [in, out] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(BytesToText(in), out);
  }
}

TEST(CompactPeer, FourBytesThenPortHighFirst) {
  struct Case {
    std::string_view address;
    uint16_t port;
    std::string out;
  };
  // Port 6881 is 0x1AE1, so it ends the result as 1A E1. Address parts are reduced to their low
  // byte: 257 gives 1, and 99999999999 first saturates at 0x7FFFFFFF and then leaves FF. Fewer
  // than three dots give an empty result, but "10.0.1." has three, and its empty last part counts
  // as 0.
  const Case kCases[] = {
      {"10.0.0.1", 6881, "\x0a\x00\x00\x01\x1a\xe1"s},
      {"255.255.255.255", 65535, "\xff\xff\xff\xff\xff\xff"s},
      {"0.0.0.0", 0, std::string(6, '\0')},
      {"256.257.-1.1", 1, "\x00\x01\xff\x01\x00\x01"s},       // each part modulo 256
      {"1.2.3.4.5", 256, "\x01\x02\x03\x04\x01\x00"s},        // parts past the fourth are ignored
      {"1..2.x", 2, "\x01\x00\x02\x00\x00\x02"s},             // a part without digits counts as 0
      {" 7.8abc.9.10", 3, "\x07\x08\x09\x0a\x00\x03"s},       // read like atoi
      {"99999999999.1.1.1", 4, "\xff\x01\x01\x01\x00\x04"s},  // saturates, then kept as a byte
      {"10.0.1", 6881, ""},
      {"10.0.1.", 6881, "\x0a\x00\x01\x00\x1a\xe1"s},
      {"", 6881, ""},
      {"localhost", 6881, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(CompactPeer(c.address, c.port), c.out);
  }
}

TEST(IsPrivateAddress, TheRealRangesAndBothSidesOfEachEdge) {
  struct Case {
    std::string_view address;
    bool isPrivate;
  };
  const Case kCases[] = {
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"9.255.255.255", false},
      {"11.0.0.0", false},
      {"100.1.2.3", false},
      {"1.10.0.0", false},
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"127.255.255.255", true},
      {"126.0.0.1", false},
      {"128.0.0.1", false},
      {"172.15.255.255", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"172.160.0.1", false},
      {"192.167.255.255", false},
      {"192.168.0.0", true},
      {"192.168.255.255", true},
      {"192.169.0.0", false},
      {"169.253.255.255", false},
      {"169.254.0.0", true},
      {"169.254.255.255", true},
      {"169.255.0.0", false},
      {"8.8.8.8", false},
      {"010.0.0.1", true},
      {"0172.016.0.1", true},
      // Texts that do not start like an address.
      {"", false},
      {"10", false},
      {"127", false},
      {"172.16", false},
      {"x10.0.0.1", false},
      {" 10.0.0.1", false},
      {"1000000000010.0.0.1", false},
      {"localhost", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(IsPrivateAddress(c.address), c.isPrivate);
  }
}

TEST(XmlEscape, EntitiesKeptBreaksNoForbiddenBytes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Tab, LF and CR are the control characters XML 1.0 permits, so they stay and the other ones
  // tested are dropped. Of the 8 bytes in the fourth case only "!" remains. An "&" is escaped even
  // where it already starts an entity.
  const Case kCases[] = {
      {"Tom & \"Jerry\" <1>", "Tom &amp; &quot;Jerry&quot; &lt;1&gt;"},
      {"a\r\nb\nc\td", "a\r\nb\nc\td"},
      {"x]]>y", "x]]&gt;y"},
      {std::string_view("\x00\x01\x08\x0b\x0c\x1f\x7f!", 8), "!"},
      {"\x80\xe9\xff", "\x80\xe9\xff"},
      {"&amp;", "&amp;amp;"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(XmlEscape(c.in), c.out);
  }
}

}  // namespace
