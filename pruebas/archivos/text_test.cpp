#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "archivos/text.h"

namespace tavelora {
namespace {

TEST(Utf8ToUtf16, ConvertsAccentsAndSupplementaryCharacters) {
  EXPECT_EQ(Utf8ToUtf16(""), L"");
  EXPECT_EQ(Utf8ToUtf16("instalaci\xC3\xB3n a\xC3\xB1o"), L"instalaci\u00f3n a\u00f1o");
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), std::wstring(L"\xD83D\xDE00"));
}

TEST(Utf8ToUtf16, RefusesMalformedInput) {
  for (const std::string& bad : {std::string("\xC0\xAF"),             // overlong '/'
                                 std::string("\x80"),                 // lone continuation byte
                                 std::string("abc\xE2\x82"),          // cut sequence
                                 std::string("\xED\xA0\x80"),         // encoded surrogate
                                 std::string("\xF4\x90\x80\x80")}) {  // beyond U+10FFFF
    try {
      (void)Utf8ToUtf16(bad);
      ADD_FAILURE() << "accepted malformed UTF-8";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Texto UTF-8 no valido.");
    }
  }
}

TEST(Utf16ToUtf8, RoundTripsAndRefusesLoneSurrogates) {
  EXPECT_EQ(Utf16ToUtf8(L""), "");
  EXPECT_EQ(Utf16ToUtf8(L"contrase\u00f1a"),
            "contrase\xC3\xB1"
            "a");
  for (const std::wstring& bad : {std::wstring(L"a\xD800"), std::wstring(L"\xDC00z")}) {
    try {
      (void)Utf16ToUtf8(bad);
      ADD_FAILURE() << "accepted a lone surrogate";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Texto Unicode no valido.");
    }
  }
}

TEST(DecimalText, RendersPlainDigits) {
  EXPECT_EQ(DecimalText(0), L"0");
  EXPECT_EQ(DecimalText(7), L"7");
  EXPECT_EQ(DecimalText(812), L"812");
  EXPECT_EQ(DecimalText(1000000), L"1000000");
  EXPECT_EQ(DecimalText(4294967295u), L"4294967295");
}

}  // namespace
}  // namespace tavelora
