#pragma once
// The few questions the installer asks of process tokens. Only SidText throws; every other
// query answers false, zero or empty when a process or token cannot be opened or read.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/manejadores.h"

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

// Enables privileges in this process's token for as long as it lives and then puts each one it
// changed back as it was. A privilege such as SeDebugPrivilege opens every process of the
// machine whatever its security: held enabled for a whole run, every call of the run would use
// it. Failures are ignored: the operation then runs without the privilege.
class ScopedPrivileges {
 public:
  explicit ScopedPrivileges(std::initializer_list<const wchar_t*> names) noexcept;
  ~ScopedPrivileges();
  ScopedPrivileges(const ScopedPrivileges&) = delete;
  ScopedPrivileges& operator=(const ScopedPrivileges&) = delete;

 private:
  UniqueHandle token_;
  std::vector<std::uint64_t> previous_;  // the TOKEN_PRIVILEGES AdjustTokenPrivileges changed
};

// What the process's token reports; all empty when the process or its token cannot be opened.
[[nodiscard]] ProcessTokenInfo ReadProcessTokenInfo(std::uint32_t processId) noexcept;

// The same for an open token (a HANDLE with query rights); the fields read before a failure stay.
[[nodiscard]] ProcessTokenInfo ReadTokenInfo(void* token) noexcept;

// String form of a SID ("S-1-5-..."). Throws "SID no valido." or "No se pudo leer el SID.".
[[nodiscard]] std::wstring SidText(void* sid);

}  // namespace tavelora
