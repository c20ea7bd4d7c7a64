#pragma once

#include <string>

namespace tavelora::producto {

// The running program's file version as "a.b.c.d", read from its own version resource, so that
// a copy given another version (the update tests make such copies) reports that one.
[[nodiscard]] std::string OwnFileVersion();

}  // namespace tavelora::producto
