#pragma once
// The few questions the installer asks of process tokens. Only SidText throws; every other
// query answers false, zero or empty when a process or token cannot be opened or read.

#include <cstdint>
#include <string>

namespace tavelora {

struct ProcessTokenInfo {
  bool integrityKnown = false;
  bool elevated = false;
  std::uint32_t integrityRid = 0;  // 0x2000 medium, 0x3000 high, 0x4000 system
  std::wstring userSid;
};

// Whether the process's token reports elevation; false when it cannot be told.
[[nodiscard]] bool IsProcessElevated(std::uint32_t processId) noexcept;

// Enables a privilege (e.g. "SeTcbPrivilege") in this process's token; failures are ignored.
void EnablePrivilege(const std::wstring& name) noexcept;

// What the process's token reports; all empty when the process or its token cannot be opened.
[[nodiscard]] ProcessTokenInfo ReadProcessTokenInfo(std::uint32_t processId) noexcept;

// The same for an open token (a HANDLE with query rights); the fields read before a failure stay.
[[nodiscard]] ProcessTokenInfo ReadTokenInfo(void* token) noexcept;

// String form of a SID ("S-1-5-..."). Throws "SID no valido." or "No se pudo leer el SID.".
[[nodiscard]] std::wstring SidText(void* sid);

}  // namespace tavelora
