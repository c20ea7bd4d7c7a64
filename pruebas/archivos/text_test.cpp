#include <gtest/gtest.h>

#include <windows.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/text.h"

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

// Address space reserved and never committed: a conversion that touched it would crash, so the
// size refusals below can only pass by never reading the text.
class Reservado {
 public:
  explicit Reservado(std::size_t bytes)
      : base_(VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS)) {}
  ~Reservado() {
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
  }
  Reservado(const Reservado&) = delete;
  Reservado& operator=(const Reservado&) = delete;
  [[nodiscard]] void* base() const { return base_; }

 private:
  void* base_;
};

TEST(TextConversion, RefusesTextsLongerThanTheLargestIntWithoutReadingThem) {
  constexpr std::size_t kUnits = static_cast<std::size_t>(std::numeric_limits<int>::max()) + 1;
  const Reservado bytes(kUnits);
  ASSERT_NE(bytes.base(), nullptr);
  try {
    (void)Utf8ToUtf16(std::string_view(static_cast<const char*>(bytes.base()), kUnits));
    ADD_FAILURE() << "converted more than 2,147,483,647 bytes";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Texto UTF-8 demasiado grande.");
  }
  const Reservado units(kUnits * sizeof(wchar_t));
  ASSERT_NE(units.base(), nullptr);
  try {
    (void)Utf16ToUtf8(std::wstring_view(static_cast<const wchar_t*>(units.base()), kUnits));
    ADD_FAILURE() << "converted more than 2,147,483,647 units";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Texto Unicode demasiado grande.");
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
