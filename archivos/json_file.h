#pragma once
// The product's JSON state files: two-space indentation, members in ascending key order,
// non-ASCII characters as raw UTF-8, no final line break. Every value read or written is bounded
// in depth as well as in size: the library copies and serializes recursively, so a file nested
// deeply enough (well within any size bound) would overflow the stack.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace tavelora {

// How deeply arrays and objects may nest in any JSON the installer reads or writes; real files
// nest a few levels.
inline constexpr std::size_t kJsonDepthLimit = 128;

// Parses without throwing: text that does not parse, or that nests arrays and objects more than
// kJsonDepthLimit deep, gives a discarded value.
[[nodiscard]] nlohmann::json ParseJsonBounded(std::string_view text);

// The exact text WriteJsonFile writes. Invalid UTF-8 in a string throws the JSON library's error;
// a value nested more than kJsonDepthLimit deep throws "JSON demasiado anidado.".
[[nodiscard]] std::string JsonText(const nlohmann::json& value);

// Serialises the value as above and replaces the whole file with SaveFile.
void WriteJsonFile(const std::wstring& path, const nlohmann::json& value);

}  // namespace tavelora
