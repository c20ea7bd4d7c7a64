#pragma once
// The jump test: the service's answer to user control 128, a short UTF-8 text in "salto.txt".

#include <string>

namespace tavelora::producto {

inline constexpr unsigned long kJumpTestControl = 128;

// Writes "salto.txt" in `folder` through a temporary file moved into place, so that a reader
// never sees it half written. Throws "No se pudo escribir salto.txt.".
void WriteJumpTestAnswer(const std::wstring& folder, const std::string& text);

}  // namespace tavelora::producto
