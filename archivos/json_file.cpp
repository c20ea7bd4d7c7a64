#include "archivos/json_file.h"

#include "archivos/file_operations.h"

#include <cstdint>
#include <vector>

namespace tavelora {

std::string JsonText(const nlohmann::json& value) {
  // nlohmann::json keeps object members in a std::map, so they come out in ascending key order.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
}

void WriteJsonFile(const std::wstring& path, const nlohmann::json& value) {
  const std::string text = JsonText(value);
  SaveFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace tavelora
