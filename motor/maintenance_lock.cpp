#include "motor/maintenance_lock.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <stdexcept>

#include "base/errores.h"
#include "base/path_rules.h"
#include "base/security_descriptors.h"
#include "base/sha256.h"
#include "base/text.h"

namespace tavelora {

namespace {

constexpr wchar_t kLockPrefix[] = L"Global\\TaveloraNativo-mantenimiento10-";
constexpr std::size_t kLockHexCharacters = 24;

// Whether the existing event's owner is known and is neither Administrators nor SYSTEM. An
// elevated run makes Administrators (or SYSTEM) the owner of what it creates; any other owner
// means a program without those rights took the name first, and every run would otherwise
// report a busy installation forever. An owner that cannot be read proves nothing.
bool OwnedByOthers(HANDLE event) {
  PSID owner = nullptr;
  UniqueSecurityDescriptor descriptor;
  if (GetSecurityInfo(event, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, descriptor.put()) != ERROR_SUCCESS ||
      owner == nullptr || !IsValidSid(owner))
    return false;
  return !IsWellKnownSid(owner, WinBuiltinAdministratorsSid) &&
         !IsWellKnownSid(owner, WinLocalSystemSid);
}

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
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSddlMaintenanceLock, SDDL_REVISION_1,
                                                            lock.descriptor.put(), nullptr))
    throw std::runtime_error("No se pudo proteger la operación.");
  SECURITY_ATTRIBUTES attributes{sizeof attributes, lock.descriptor.get(), FALSE};
  lock.event.reset(CreateEventW(&attributes, TRUE, TRUE, name.c_str()));
  const DWORD error = GetLastError();
  if (lock.event && error == ERROR_ALREADY_EXISTS && OwnedByOthers(lock.event.get()))
    throw std::runtime_error(
        "El bloqueo de la instalación lo creó un programa sin permisos de administrador; no se "
        "instala ni se quita.");
  // An existing event means another run holds the lock (or an agent still keeps a finished one
  // open); one that cannot be created may be held by someone this run cannot see into.
  if (!lock.event || error == ERROR_ALREADY_EXISTS)
    throw InstalacionOcupada10("Ya hay otra instalación en curso.");
  return lock;
}

}  // namespace tavelora
