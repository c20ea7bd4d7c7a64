#pragma once
// Strict conversion between the UTF-8 of messages, logs and JSON and the UTF-16 of Windows.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavelora {

// Throws "Texto UTF-8 demasiado grande." or "Texto UTF-8 no valido.".
[[nodiscard]] std::wstring Utf8ToUtf16(std::string_view text);

// Throws "Texto Unicode demasiado grande." or "Texto Unicode no valido." (a lone surrogate).
[[nodiscard]] std::string Utf16ToUtf8(std::wstring_view text);

// Decimal digits of an unsigned number: no sign, no leading zeros, no grouping.
[[nodiscard]] std::wstring DecimalText(std::uint32_t value);

}  // namespace tavelora
