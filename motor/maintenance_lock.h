#pragma once
// The maintenance lock: a named event whose existence the agents of one installation watch for,
// and beside it the installers' exclusion, a named object only SYSTEM and Administrators can
// open, that only one installer run per installation can create.

#include <string>

#include "base/manejadores.h"

namespace tavelora {

// "Global\TaveloraNativo-mantenimiento10-" + the first 24 lower-case hexadecimal characters of
// the SHA-256 of the normalised `agentCopy` in UTF-8, its ASCII letters lowered. Throws the path
// rules' and the text conversion's messages for a path they refuse.
[[nodiscard]] std::wstring MaintenanceLockName(const std::wstring& agentCopy);

// The exclusion's name: "Global\TaveloraNativo-instalador10-" and the same 24 characters.
[[nodiscard]] std::wstring InstallerExclusionName(const std::wstring& agentCopy);

// Held while the installation is being changed; closing the handles and freeing the descriptor
// (when the record goes) is the release. The event is never reset: its existence is the signal.
// Users may open the event to wait on it, and so keep it in existence after a run: that no longer
// keeps the next run out, as the exclusion decides, and it vanishes with its last handle, also
// when the run that made it dies.
struct MaintenanceLock {
  UniqueSecurityDescriptor descriptor;
  UniqueHandle exclusion;
  UniqueHandle event;  // declared last, so it is closed before its descriptor is freed
};

// Creates the exclusion and the lock for `agentCopy`; an event that outlived an earlier run is
// taken over. Throws "No se pudo proteger la operación." when a descriptor cannot be built, "El
// bloqueo de la instalación lo creó un programa sin permisos de administrador; no se instala ni
// se quita." when the exclusion or the event was made by someone else (its owner is neither
// Administrators nor SYSTEM, or it does not let Administrators in), and InstalacionOcupada10 "Ya
// hay otra instalación en curso." when the exclusion exists already or cannot be created.
[[nodiscard]] MaintenanceLock AcquireMaintenanceLock(const std::wstring& agentCopy);

}  // namespace tavelora
