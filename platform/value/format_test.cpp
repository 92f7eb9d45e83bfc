/*
 * Drives the formatter through a variadic entry that returns a new string object and a va_list
 * entry that returns UTF-8 bytes. A table pairs a call with the exact text it must give, covering
 * flags, width, precision, length modifiers, objects, nulls and malformed input. Two small helpers
 * stand between the tests and the library: one reads and releases a created string, the other
 * builds the va_list. The expected texts assume the C locale and a 64-bit long, size_t and
 * ptrdiff_t.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/value/pv_format.h"
#include "platform/value/value.h"
#include "platform/value/value_test_support.h"

namespace {

// The text of a new string, which it releases.
std::string TextOfNew(const PVString* string) {
  // Adopting takes over the reference the create call returned, so it is dropped at scope end,
  // after the text has been built.
  PVRef<const PVString> owned = PVAdopt(string);
  return pv_test::Describe(owned.get());
}

// Each conversion is followed by "|%d" with 7: an argument fetched at the wrong size or not at
// all shows in the number after the bar.
struct FormatCase {
  const char* label;
  std::function<const PVString*()> format;
  const char* expected;
};

// A wrong fetch or a lost modifier changes the text: 300 as hh is 300 - 256 = 44, 70000 as h is
// 70000 - 65536 = 4464, and 1L << 40 does not fit in 32 bits. 2.25 with one decimal gives 2.2,
// since the exact tie rounds to the even digit.
TEST(Format, EveryConversionFetchesItsOwnArgument) {
  // Must outlive the loop below: the %@ cases capture it by reference and pass its raw pointer.
  const PVRef<const PVString> abc = pv_test::Str("abc");
  // Typed as a pointer so that the ellipsis passes a pointer-sized null, which is what the va_arg
  // for %@ reads.
  const void* none = nullptr;
  const FormatCase cases[] = {
      {"d", [] { return PVStringCreateWithFormat("%d|%d", -42, 7); }, "-42|7"},
      {"i", [] { return PVStringCreateWithFormat("%i|%d", 42, 7); }, "42|7"},
      {"width", [] { return PVStringCreateWithFormat("%5d|%d", -42, 7); }, "  -42|7"},
      {"flag -", [] { return PVStringCreateWithFormat("%-5d|%d", -42, 7); }, "-42  |7"},
      {"flag +", [] { return PVStringCreateWithFormat("%+d|%d", 42, 7); }, "+42|7"},
      {"flag space", [] { return PVStringCreateWithFormat("% d|%d", 42, 7); }, " 42|7"},
      {"flag 0", [] { return PVStringCreateWithFormat("%05d|%d", 42, 7); }, "00042|7"},
      {"flag #", [] { return PVStringCreateWithFormat("%#x|%d", 255, 7); }, "0xff|7"},
      {"flag ' (C locale)", [] { return PVStringCreateWithFormat("%'d|%d", 1234567, 7); },
       "1234567|7"},
      {"precision", [] { return PVStringCreateWithFormat("%.3d|%d", 42, 7); }, "042|7"},
      {"star width", [] { return PVStringCreateWithFormat("%*d|%d", 6, 42, 7); }, "    42|7"},
      {"star width and precision",
       [] { return PVStringCreateWithFormat("%*.*f|%d", 8, 2, 3.14159, 7); }, "    3.14|7"},
      {"hh", [] { return PVStringCreateWithFormat("%hhd|%d", 300, 7); }, "44|7"},
      {"h", [] { return PVStringCreateWithFormat("%hd|%d", 70000, 7); }, "4464|7"},
      {"l", [] { return PVStringCreateWithFormat("%ld|%d", 1L << 40, 7); }, "1099511627776|7"},
      {"ll", [] { return PVStringCreateWithFormat("%lld|%d", -(1LL << 40), 7); },
       "-1099511627776|7"},
      {"j", [] { return PVStringCreateWithFormat("%jd|%d", static_cast<intmax_t>(1) << 41, 7); },
       "2199023255552|7"},
      {"z", [] { return PVStringCreateWithFormat("%zu|%d", static_cast<size_t>(1) << 42, 7); },
       "4398046511104|7"},
      {"t",
       [] { return PVStringCreateWithFormat("%td|%d", -(static_cast<ptrdiff_t>(1) << 43), 7); },
       "-8796093022208|7"},
      {"u", [] { return PVStringCreateWithFormat("%u|%d", 3000000000u, 7); }, "3000000000|7"},
      {"o", [] { return PVStringCreateWithFormat("%o|%d", 8, 7); }, "10|7"},
      {"x", [] { return PVStringCreateWithFormat("%x|%d", 0xABCu, 7); }, "abc|7"},
      {"X", [] { return PVStringCreateWithFormat("%X|%d", 0xABCu, 7); }, "ABC|7"},
      {"lx", [] { return PVStringCreateWithFormat("%lx|%d", 0x123456789AUL, 7); }, "123456789a|7"},
      {"c", [] { return PVStringCreateWithFormat("%c|%d", 'A', 7); }, "A|7"},
      {"f", [] { return PVStringCreateWithFormat("%f|%d", 1.5, 7); }, "1.500000|7"},
      {"F", [] { return PVStringCreateWithFormat("%.1F|%d", 2.25, 7); }, "2.2|7"},
      {"e", [] { return PVStringCreateWithFormat("%e|%d", 1234.5, 7); }, "1.234500e+03|7"},
      {"E", [] { return PVStringCreateWithFormat("%.2E|%d", 1234.5, 7); }, "1.23E+03|7"},
      {"g", [] { return PVStringCreateWithFormat("%g|%d", 0.0001, 7); }, "0.0001|7"},
      {"G", [] { return PVStringCreateWithFormat("%G|%d", 1e-10, 7); }, "1E-10|7"},
      {"a", [] { return PVStringCreateWithFormat("%a|%d", 1.0, 7); }, "0x1p+0|7"},
      {"A", [] { return PVStringCreateWithFormat("%A|%d", 1.0, 7); }, "0X1P+0|7"},
      {"L", [] { return PVStringCreateWithFormat("%Lf|%d", 1.5L, 7); }, "1.500000|7"},
      {"s", [] { return PVStringCreateWithFormat("%s|%d", "text", 7); }, "text|7"},
      {"s precision", [] { return PVStringCreateWithFormat("%.2s|%d", "text", 7); }, "te|7"},
      {"s width", [] { return PVStringCreateWithFormat("%-6s|%d", "text", 7); }, "text  |7"},
      {"s null",
       [] { return PVStringCreateWithFormat("%s|%d", static_cast<const char*>(nullptr), 7); },
       "(null)|7"},
      {"p", [] { return PVStringCreateWithFormat("%p|%d", reinterpret_cast<void*>(0x10), 7); },
       "0x10|7"},
      {"%%", [] { return PVStringCreateWithFormat("%%|%d", 7); }, "%|7"},
      {"%@", [&] { return PVStringCreateWithFormat("%@|%d", abc.get(), 7); }, "abc|7"},
      {"%@ null", [&] { return PVStringCreateWithFormat("%@|%d", none, 7); }, "(null)|7"},
      {"%@ between others",
       [&] { return PVStringCreateWithFormat("%d %@ %s|%d", 1, abc.get(), "x", 7); }, "1 abc x|7"},
      {"unknown conversion consumes nothing", [] { return PVStringCreateWithFormat("%k|%d", 7); },
       "%k|7"},
      {"%n writes nothing and consumes nothing",
       [] { return PVStringCreateWithFormat("%n|%d", 7); }, "%n|7"},
      {"dangling %", [] { return PVStringCreateWithFormat("abc%"); }, "abc%"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports the failing cases together, each by its
  // label.
  for (const FormatCase& c : cases) EXPECT_EQ(TextOfNew(c.format()), c.expected) << c.label;
}

// Plays the part of a variadic caller, as PVFormatToUTF8 accepts just a va_list. The text is held
// in a local so that va_end runs before the return.
std::string FormatToUTF8(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = PVFormatToUTF8(format, arguments);
  va_end(arguments);
  return text;
}

TEST(Format, ThePublicEntryFormatsIntoUTF8) {
  // Three characters in five bytes: each \xC3\xA9 is one accented letter, and the t ends the hex
  // escape because it is no hex digit.
  const PVRef<const PVString> accented = pv_test::Str("\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(FormatToUTF8("[%@] %d", accented.get(), 3), "[\xC3\xA9t\xC3\xA9] 3");
  // A null format gives an empty text here, through the early return ahead of any argument access.
  EXPECT_EQ(FormatToUTF8(nullptr), "");
}

}  // namespace
