#pragma once
// "instalacion10.json", the record of what is installed, and the test installation's task path.

#include <nlohmann/json.hpp>

#include <string>

#include "comun/install_options.h"

namespace tavelora {

// The install folder's record: an empty object when the file is missing, oversized, unreadable
// or not JSON. A record that parses but is not an object is returned as it is: reading a
// member from it then fails with the JSON library's type error.
[[nodiscard]] nlohmann::json ReadInstallRecord(const std::wstring& installFolder);

// A member of the record, "" when missing; a member that is not a string (or a record that is
// not an object) throws the JSON library's type error.
[[nodiscard]] std::string RecordText(const nlohmann::json& record, const char* key);

// The autostart task path the install sequence asks for: empty for the default installation,
// "\Tavelora\NativoPrueba-" + the suffix for a test installation.
[[nodiscard]] std::wstring TestTaskPath(const ServiceLocation& location);

}  // namespace tavelora
