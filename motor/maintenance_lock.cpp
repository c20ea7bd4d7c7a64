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
constexpr wchar_t kExclusionPrefix[] = L"Global\\TaveloraNativo-instalador10-";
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

namespace {

std::wstring NameFor(const wchar_t* prefix, const std::wstring& agentCopy) {
  std::string utf8 = Utf16ToUtf8(NormalizeLocalPath(agentCopy));
  // Only ASCII letters are lowered: every program that derives the name must agree byte for byte,
  // and no locale-dependent case mapping can promise that.
  for (char& c : utf8)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string hex =
      HexLower(Sha256Of(utf8.data(), utf8.size())).substr(0, kLockHexCharacters);
  return prefix + std::wstring(hex.begin(), hex.end());
}

[[noreturn]] void ThrowPlanted() {
  throw std::runtime_error(
      "El bloqueo de la instalación lo creó un programa sin permisos de administrador; no se "
      "instala ni se quita.");
}

// Creates (or opens) the named event with the descriptor; `existed` tells which. An object this
// run may not open, though every installer's descriptor lets Administrators in, or one owned by
// someone else, was made by a program without those rights.
UniqueHandle CreateNamedEvent(const std::wstring& name, PSECURITY_DESCRIPTOR descriptor,
                              bool& existed) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  UniqueHandle event(CreateEventW(&attributes, TRUE, TRUE, name.c_str()));
  const DWORD error = GetLastError();
  if (!event && error == ERROR_ACCESS_DENIED) ThrowPlanted();
  existed = error == ERROR_ALREADY_EXISTS;
  if (event && existed && OwnedByOthers(event.get())) ThrowPlanted();
  return event;
}

}  // namespace

std::wstring MaintenanceLockName(const std::wstring& agentCopy) {
  return NameFor(kLockPrefix, agentCopy);
}

std::wstring InstallerExclusionName(const std::wstring& agentCopy) {
  return NameFor(kExclusionPrefix, agentCopy);
}

MaintenanceLock AcquireMaintenanceLock(const std::wstring& agentCopy) {
  const std::wstring exclusionName = InstallerExclusionName(agentCopy);
  const std::wstring name = MaintenanceLockName(agentCopy);
  MaintenanceLock lock;
  UniqueSecurityDescriptor exclusionDescriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSddlMaintenanceLock, SDDL_REVISION_1,
                                                            lock.descriptor.put(), nullptr) ||
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(
          kSddlInstallerExclusion, SDDL_REVISION_1, exclusionDescriptor.put(), nullptr))
    throw std::runtime_error("No se pudo proteger la operación.");
  // Only installers can open the exclusion: while it exists, another run holds it. A run that
  // dies closes it with its process, so nothing is left to take over.
  bool existed = false;
  lock.exclusion = CreateNamedEvent(exclusionName, exclusionDescriptor.get(), existed);
  if (!lock.exclusion || existed) throw InstalacionOcupada10("Ya hay otra instalación en curso.");
  // The agents' event may still exist: an agent, or any user, may keep a finished run's event
  // open. Made by an installer, it is this run's now; it is signalled again in case.
  lock.event = CreateNamedEvent(name, lock.descriptor.get(), existed);
  if (!lock.event) throw InstalacionOcupada10("Ya hay otra instalación en curso.");
  if (existed) SetEvent(lock.event.get());
  return lock;
}

}  // namespace tavelora
