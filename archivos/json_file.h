#pragma once
// The product's JSON state files: two-space indentation, members in ascending key order,
// non-ASCII characters as raw UTF-8, no final line break.

#include <nlohmann/json.hpp>

#include <string>

namespace tavelora {

// The exact text WriteJsonFile writes. Invalid UTF-8 in a string throws the JSON library's error.
[[nodiscard]] std::string JsonText(const nlohmann::json& value);

// Serialises the value as above and replaces the whole file with SaveFile.
void WriteJsonFile(const std::wstring& path, const nlohmann::json& value);

}  // namespace tavelora
