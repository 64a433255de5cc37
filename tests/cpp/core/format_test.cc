/*
 * Tests how doubles, strings and characters are turned into text, and how identifiers are clipped.
 * Each test calls the formatter, then compares against literal expected text or parses the result
 * back.
 */
#include "velmora/core/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace velmora {
namespace {

struct FormatCase {
  double value;
  const char* debug;
  // A null plain form skips the plain-form check in the loop below.
  const char* plain;
};

TEST(FormatTest, DebugAndPlainForms) {
  const double inf = std::numeric_limits<double>::infinity();
  // Debug form writes whole numbers with a trailing ".0" and switches to exponent notation at both
  // ends, while plain form writes positional digits in every case shown; e.g. 1e-5 gives "1e-5"
  // and "0.00001", but 0.0001 is positional in both.
  const FormatCase cases[] = {
      {1e-5, "1e-5", "0.00001"},
      {0.0001, "0.0001", "0.0001"},
      {2.0, "2.0", "2"},
      {-0.0, "-0.0", "-0"},
      {0.0, "0.0", "0"},
      {std::nan(""), "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
      {1.5, "1.5", "1.5"},
      {-0.25, "-0.25", "-0.25"},
      {0.1, "0.1", "0.1"},
      {3.141592653589793, "3.141592653589793", "3.141592653589793"},
      {2.5e16, "2.5e16", "25000000000000000"},
      {1e16, "1e16", "10000000000000000"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998"},
      {-1.25e-7, "-1.25e-7", "-0.000000125"},
      {123456.789, "123456.789", "123456.789"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case's debug text.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(format_debug_f64(c.value), c.debug);
    if (c.plain) EXPECT_EQ(format_plain_f64(c.value), c.plain);
  }
  EXPECT_EQ(format_debug_f64(1e300), "1e300");
  EXPECT_EQ(format_plain_f64(1e300), "1" + std::string(300, '0'));
  // The smallest positive subnormal comes out as 323 zeros after the point and then 5, so plain
  // form never falls back to an exponent.
  EXPECT_EQ(format_plain_f64(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(FormatTest, ShortestTextReadsBack) {
  const double values[] = {0.1 + 0.2, 1.0 / 3.0, 6.02214076e23, 2.0 / 7.0 * 1e-3, 1234567890123.4567};
  for (double v : values) {
    // Parsing either form with std::stod must return exactly the same double, so neither form may
    // drop significant digits.
    EXPECT_EQ(std::stod(format_plain_f64(v)), v);
    EXPECT_EQ(std::stod(format_debug_f64(v)), v);
  }
  // 17 digits are needed to read this sum back, so it is not shortened to 0.3.
  EXPECT_EQ(format_debug_f64(0.1 + 0.2), "0.30000000000000004");
}

TEST(FormatTest, DebugStringAndCharacterForms) {
  const std::pair<std::string, std::string> strings[] = {
      {"f16", "\"f16\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\x07", "\"\\u{7}\""},
      {"큐비트", "\"큐비트\""},                  // printable non-ASCII stays as itself
      {"a\u200bb", "\"a\\u{200b}b\""},       // zero-width space
      {"\xE2\x80", "\"\\u{80}\""},              // a sequence cut off by the end reads no further
  };
  for (const auto& [text, want] : strings) EXPECT_EQ(format_debug_str(text), want);
  EXPECT_EQ(format_debug_char('\''), "'\\''");
  EXPECT_EQ(format_debug_char('"'), "'\"'");
  // 0xFF prints as its own character, while the control byte 0x01 is escaped.
  EXPECT_EQ(format_debug_char(0xFF), "'ÿ'");
  EXPECT_EQ(format_debug_char(0x01), "'\\u{1}'");
}

}  // namespace
// Clipping counts characters, not bytes: 300 two-byte characters keep 256 characters (512 bytes)
// plus the suffix, and exactly 256 characters pass unchanged.
TEST(FormatTest, ClipIdentifierCutsAfter256Characters) {
  EXPECT_EQ(clip_identifier(std::string(256, 'a')), std::string(256, 'a'));
  EXPECT_EQ(clip_identifier(std::string(257, 'a')), std::string(256, 'a') + "\xE2\x80\xA6");
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";  // é, two bytes each
  std::string kept;
  for (int i = 0; i < 256; ++i) kept += "\xC3\xA9";
  EXPECT_EQ(clip_identifier(wide), kept + "\xE2\x80\xA6");
}

}  // namespace velmora
