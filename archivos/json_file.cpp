#include "archivos/json_file.h"

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "archivos/file_operations.h"

namespace tavelora {

namespace {

// Measured with a stack of our own: a recursive walk would overflow on the very values it is
// there to refuse.
bool NestsWithin(const nlohmann::json& value, std::size_t limit) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [item, depth] = pending.back();
    pending.pop_back();
    if (!item->is_structured()) continue;
    if (depth > limit) return false;
    for (const nlohmann::json& child : *item) pending.emplace_back(&child, depth + 1);
  }
  return true;
}

}  // namespace

nlohmann::json ParseJsonBounded(std::string_view text) {
  bool tooDeep = false;
  // The parser itself keeps its own stack; what it would build below the limit is skipped, so a
  // deep file never becomes a deep value.
  nlohmann::json value = nlohmann::json::parse(
      text,
      [&tooDeep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= kJsonDepthLimit) {
          tooDeep = true;
          return false;
        }
        return !tooDeep;
      },
      false);
  if (tooDeep) return nlohmann::json(nlohmann::json::value_t::discarded);
  return value;
}

std::string JsonText(const nlohmann::json& value) {
  if (!NestsWithin(value, kJsonDepthLimit)) throw std::runtime_error("JSON demasiado anidado.");
  // nlohmann::json keeps object members in a std::map, so they come out in ascending key order.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
}

void WriteJsonFile(const std::wstring& path, const nlohmann::json& value) {
  const std::string text = JsonText(value);
  SaveFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace tavelora
