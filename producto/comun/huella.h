#pragma once
// The name of the installer's maintenance lock, derived from a path.

#include <string>

namespace tavelora::producto {

// "Global\TaveloraNativo-mantenimiento10-" and the first 24 lower-case hexadecimal characters
// of the SHA-256 of the normalised agent path in UTF-8 with ASCII letters lowered: the name the
// installer gives the maintenance lock of the installation whose protected agent copy is
// `agentCopy`.
[[nodiscard]] std::wstring MaintenanceLockNameFor(const std::wstring& agentCopy);

}  // namespace tavelora::producto
