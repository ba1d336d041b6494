/*
 * Feeds whole HTTP requests, head and body, to the multipart decoder and compares the resulting
 * tree and the log text. Three outcomes are kept apart: a list of parts, null with nothing logged
 * when the request is not a multipart form, and null with one message when the form is malformed.
 * Each test decodes through a wrapper that captures standard output, then walks from the list to a
 * part and on to its disposition with small helpers that expect the shape to be there.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// The boundary has four dashes, and a delimiter in the body puts two more in front, hence the six
// dashes in the bodies below. The Content-Length stays at 999 while the bodies vary, so the
// results do not depend on it.
const std::string kHead =
    "POST /upload.html HTTP/1.1\r\n"
    "Content-Type: multipart/form-data; boundary=----XyZ\r\n"
    "Content-Length: 999\r\n\r\n";

struct Decoded {
  // Owns the whole tree. The helpers below return references into it, so the Decoded value must
  // outlive them.
  std::unique_ptr<CAtomList> parts;
  std::string logged;
};

Decoded Decode(const std::string& buffer) {
  Decoded decoded;
  // The capture covers only the decoding and ends before any check runs, so the log text holds
  // nothing from the test itself.
  testing::internal::CaptureStdout();
  decoded.parts = DecodeMultipart(buffer);
  decoded.logged = testing::internal::GetCapturedStdout();
  return decoded;
}

std::string Text(const CAtomDicti& dict, std::string_view key) {
  const CAtomString* value = dict.GetItemAs<CAtomString>(key);
  // The marker keeps a missing or non-string value apart from a string that is present but empty.
  return value ? value->GetValue() : "<absent>";
}

const CAtomDicti& Part(const CAtomList& parts, std::size_t i) {
  // Tests assert the number of parts first; an index past the end throws here.
  return *parts.GetValuePtr().at(i)->As<CAtomDicti>();
}

const CAtomDicti& Disposition(const CAtomDicti& part) {
  return *part.GetItemAs<CAtomDicti>("disposition");
}

TEST(Multipart, FieldAndFileInBodyOrderWithExactBytes) {
  // The s suffix keeps the zero byte and what follows it; a plain literal would end there. The
  // line break followed by two dashes looks like the start of a delimiter but must stay in the
  // data.
  const std::string file = "d8:announce\0\r\n--not-a-boundary\r\n\xff"s;
  const std::string buffer = kHead +
                             "------XyZ\r\n"
                             "Content-Disposition: form-data; name=\"name\"\r\n\r\n"
                             "My torrent\r\n"
                             "------XyZ\r\n"
                             "Content-Disposition: form-data; name=\"torrent\"; "
                             "filename=\"a b.torrent\"\r\n"
                             "Content-Type: application/x-bittorrent\r\n\r\n" +
                             file +
                             "\r\n"
                             "------XyZ--\r\n";
  const Decoded d = Decode(buffer);
  ASSERT_NE(d.parts, nullptr);
  EXPECT_EQ(d.logged, "");
  ASSERT_EQ(d.parts->GetValuePtr().size(), 2u);

  const CAtomDicti& field = Part(*d.parts, 0);
  EXPECT_EQ(Text(field, "data"), "My torrent");
  // The leading "form-data" is not stored as an entry; only the parameters after it are.
  EXPECT_EQ(Disposition(field).GetValuePtr().size(), 1u);
  EXPECT_EQ(Text(Disposition(field), "name"), "name");

  const CAtomDicti& upload = Part(*d.parts, 1);
  // The line break before the next delimiter belongs to the delimiter, so the data ends with the
  // byte ff.
  EXPECT_EQ(Text(upload, "data"), file);
  EXPECT_EQ(Text(Disposition(upload), "name"), "torrent");
  EXPECT_EQ(Text(Disposition(upload), "filename"), "a b.torrent");
}

TEST(Multipart, DispositionParameters) {
  struct Case {
    std::string_view line;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // Quotes are removed only as a pair, so a lone one stays as the value. Spaces after a semicolon
  // are optional, and a parameter may have an empty name.
  const Case kCases[] = {
      {"form-data; name=torrent; filename=a.torrent",
       {{"filename", "a.torrent"}, {"name", "torrent"}}},
      {"form-data; name=\"a\"; name=\"b\"", {{"name", "b"}}},  // a later repeat replaces
      {"form-data;name=\"\";  x=\"", {{"name", ""}, {"x", "\""}}},
      {"form-data; =v", {{"", "v"}}},
      {"form-data", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    const Decoded d = Decode(kHead + "------XyZ\r\nContent-Disposition: " + std::string(c.line) +
                             "\r\n\r\nvalue\r\n------XyZ--\r\n");
    ASSERT_NE(d.parts, nullptr);
    ASSERT_EQ(d.parts->GetValuePtr().size(), 1u);
    const CAtomDicti& disposition = Disposition(Part(*d.parts, 0));
    std::vector<std::pair<std::string, std::string>> got;
    // The dictionary is walked in key order, not in the order of the line: the first case sends
    // name before filename but expects filename first.
    for (const auto& [key, value] : disposition.GetValuePtr()) {
      got.emplace_back(key, value->As<CAtomString>()->GetValue());
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Multipart, MissingClosingDelimiterKeepsTheTerminatedParts) {
  const std::string two =
      "------XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "------XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n------XyZ";
  // The last delimiter lacks its two closing dashes, yet it still ends the second part. None of
  // these tails may start a third part or log an error.
  for (std::string_view end : {"", "\r\n", "\r"}) {
    SCOPED_TRACE(end);
    const Decoded d = Decode(kHead + two + std::string(end));
    ASSERT_NE(d.parts, nullptr);
    EXPECT_EQ(d.logged, "");
    ASSERT_EQ(d.parts->GetValuePtr().size(), 2u);
    EXPECT_EQ(Text(Part(*d.parts, 1), "data"), "2");
  }
}

// A body that nearly matches the boundary everywhere: a plain search compares almost the whole
// boundary at every byte. The search must still find exactly the real delimiters.
TEST(Multipart, BodyNearlyMatchingTheBoundaryEverywhereDecodesExactly) {
  // With 2000 dashes before the X, a plain search would compare about 2000 characters at nearly
  // each of the 524288 dashes below, around a billion comparisons for one part.
  const std::string boundary = std::string(2000, '-') + "X";
  const std::string head =
      "POST /upload.html HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + boundary +
      "\r\n\r\n";
  const std::string nearMiss(512 * 1024, '-');
  // A near miss that breaks off one byte short, then the real thing.
  const std::string data = nearMiss + "\r\n" + boundary.substr(0, boundary.size() - 1) + "Y";
  // The first delimiter is the bare boundary without the two extra dashes, and the decoder accepts
  // it. The line breaks around the long runs of dashes keep them from joining up with a delimiter.
  const std::string body = boundary + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" +
                           data + "\r\n--" + boundary + "\r\nContent-Disposition: form-data; " +
                           "name=\"g\"\r\n\r\n" + nearMiss + "\r\n--" + boundary + "--\r\n";
  const Decoded d = Decode(head + body);
  ASSERT_NE(d.parts, nullptr) << d.logged;
  EXPECT_EQ(d.logged, "");
  ASSERT_EQ(d.parts->GetValuePtr().size(), 2u);
  EXPECT_EQ(Text(Disposition(Part(*d.parts, 0)), "name"), "f");
  EXPECT_EQ(Text(Part(*d.parts, 0), "data"), data);
  EXPECT_EQ(Text(Disposition(Part(*d.parts, 1)), "name"), "g");
  EXPECT_EQ(Text(Part(*d.parts, 1), "data"), nearMiss);
}

// Boundaries whose own prefixes repeat, where a linear search must resume at the right border.
TEST(Multipart, SelfOverlappingBoundariesAreFoundAtTheirFirstMatch) {
  // The one-letter boundary means that an x anywhere in the part would end it, which is why the
  // headers and the field name below contain none.
  for (const std::string& boundary : {"aab"s, "abab"s, "aaaa"s, "abcabd"s, "x"s}) {
    SCOPED_TRACE(boundary);
    const std::string head =
        "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\n\r\n";
    // The data holds every proper prefix of the boundary, back to back, and no whole one.
    std::string data;
    // For "abab" this gives "a|ab|aba|". For "x" there is no proper prefix, so that case also
    // covers a part with empty data.
    for (std::size_t n = 1; n < boundary.size(); ++n) data += boundary.substr(0, n) + "|";
    // The text "pre" before the first boundary must be skipped and not become a part.
    const std::string body = "pre" + boundary +
                             "\r\nContent-Disposition: form-data; name=v\r\n\r\n" + data +
                             "\r\n--" + boundary + "--";
    const Decoded d = Decode(head + body);
    ASSERT_NE(d.parts, nullptr) << d.logged;
    ASSERT_EQ(d.parts->GetValuePtr().size(), 1u);
    EXPECT_EQ(Text(Part(*d.parts, 0), "data"), data);
  }
}

TEST(Multipart, NotMultipartIsNullWithoutMessage) {
  for (const std::string& buffer :
       {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na=b"s,
        "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=x"s,  // no line break
        "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=x\r\n"s}) {  // no body
    SCOPED_TRACE(buffer);
    const Decoded d = Decode(buffer);
    EXPECT_EQ(d.parts, nullptr);
    EXPECT_EQ(d.logged, "");
  }
  // A boundary with no delimiter in the body gives an empty form, not a failure.
  const Decoded empty = Decode(kHead + "no delimiter here");
  ASSERT_NE(empty.parts, nullptr);
  EXPECT_TRUE(empty.parts->IsEmpty());
}

TEST(Multipart, MalformedFormsFailWithTheirMessage) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view log;
  };
  // A complete part that still needs a delimiter after it. Cases that start with it show that one
  // bad part discards the good ones before it.
  const std::string kGood = "------XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
  // The header name is matched with its exact letter case. In the case without a line break, the
  // one that is visible belongs to the following delimiter, so the disposition line itself has no
  // end.
  const Case kCases[] = {
      {"part without a following boundary",
       kGood + "------XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2",
       "error decoding HTTP POST request - unexpected end of request\n"},
      {"disposition in another letter case",
       "------XyZ\r\ncontent-disposition: form-data; name=\"a\"\r\n\r\n1\r\n------XyZ--",
       "error decoding HTTP POST request - couldn't find Content-Disposition\n"},
      {"boundaries with nothing between them", "------XyZ\r\n------XyZ--",
       "error decoding HTTP POST request - couldn't find Content-Disposition\n"},
      {"disposition without a line break",
       "------XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n------XyZ--",
       "error decoding HTTP POST request - malformed Content-Disposition\n"},
      {"no empty line before the content",
       kGood + "------XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n2\r\n------XyZ--",
       "error decoding HTTP POST request - malformed segment\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Decoded d = Decode(kHead + c.body);
    EXPECT_EQ(d.parts, nullptr);
    // Exactly one message, however many parts were decoded before the fault.
    const std::size_t at = d.logged.find(c.log);
    // The expected text itself starts with "error decoding", so searching from one character
    // further on finds only a second message.
    ASSERT_NE(at, std::string::npos) << d.logged;
    EXPECT_EQ(d.logged.find("error decoding", at + 1), std::string::npos) << d.logged;
  }
}

}  // namespace
