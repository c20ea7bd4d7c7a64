#include "base/text.h"

#include <windows.h>

#include <limits>
#include <stdexcept>

namespace tavelora {

namespace {
constexpr std::size_t kMaxConvertible = static_cast<std::size_t>(std::numeric_limits<int>::max());
}

std::wstring Utf8ToUtf16(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > kMaxConvertible) throw std::runtime_error("Texto UTF-8 demasiado grande.");
  const int length = static_cast<int>(text.size());
  const int needed =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (needed <= 0) throw std::runtime_error("Texto UTF-8 no valido.");
  std::wstring result(static_cast<std::size_t>(needed), L'\0');
  const int written = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length,
                                          result.data(), needed);
  if (written != needed) throw std::runtime_error("Texto UTF-8 no valido.");
  return result;
}

std::string Utf16ToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  if (text.size() > kMaxConvertible) throw std::runtime_error("Texto Unicode demasiado grande.");
  const int length = static_cast<int>(text.size());
  const int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length,
                                         nullptr, 0, nullptr, nullptr);
  if (needed <= 0) throw std::runtime_error("Texto Unicode no valido.");
  std::string result(static_cast<std::size_t>(needed), '\0');
  const int written = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length,
                                          result.data(), needed, nullptr, nullptr);
  if (written != needed) throw std::runtime_error("Texto Unicode no valido.");
  return result;
}

std::wstring DecimalText(std::uint32_t value) {
  wchar_t digits[10];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  return std::wstring(std::make_reverse_iterator(digits + count),
                      std::make_reverse_iterator(digits));
}

}  // namespace tavelora
