#include "motor/maintenance_lock.h"

#include <windows.h>
#include <sddl.h>

#include <stdexcept>

#include "archivos/path_rules.h"
#include "archivos/text.h"
#include "comun/errores.h"
#include "paquete/sha256.h"

namespace tavelora {

namespace {

constexpr wchar_t kLockPrefix[] = L"Global\\TaveloraNativo-mantenimiento10-";
constexpr std::size_t kLockHexCharacters = 24;
// Full access for SYSTEM and Administrators; the agents, which may run as plain users, can only
// wait on it (SYNCHRONIZE), which is all they need to see that maintenance is under way.
constexpr wchar_t kLockSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100000;;;BU)";

}  // namespace

std::wstring MaintenanceLockName(const std::wstring& agentCopy) {
  std::string utf8 = Utf16ToUtf8(NormalizeLocalPath(agentCopy));
  // Only ASCII letters are lowered: every program that derives the name must agree byte for byte,
  // and no locale-dependent case mapping can promise that.
  for (char& c : utf8)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string hex =
      HexLower(Sha256Of(utf8.data(), utf8.size())).substr(0, kLockHexCharacters);
  return kLockPrefix + std::wstring(hex.begin(), hex.end());
}

MaintenanceLock AcquireMaintenanceLock(const std::wstring& agentCopy) {
  const std::wstring name = MaintenanceLockName(agentCopy);
  MaintenanceLock lock;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kLockSddl, SDDL_REVISION_1,
                                                            lock.descriptor.put(), nullptr))
    throw std::runtime_error("No se pudo proteger la operación.");
  SECURITY_ATTRIBUTES attributes{sizeof attributes, lock.descriptor.get(), FALSE};
  lock.event.reset(CreateEventW(&attributes, TRUE, TRUE, name.c_str()));
  const DWORD error = GetLastError();
  // An existing event means another run holds the lock (or an agent still keeps a finished one
  // open); one that cannot be created may be held by someone this run cannot see into.
  if (!lock.event || error == ERROR_ALREADY_EXISTS)
    throw InstalacionOcupada10("Ya hay otra instalación en curso.");
  return lock;
}

}  // namespace tavelora
