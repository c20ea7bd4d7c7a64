#pragma once
// The maintenance lock: a named event that only one installer run per installation can create,
// and whose existence the agents of that installation watch for.

#include <string>

#include "base/manejadores.h"

namespace tavelora {

// "Global\TaveloraNativo-mantenimiento10-" + the first 24 lower-case hexadecimal characters of
// the SHA-256 of the normalised `agentCopy` in UTF-8, its ASCII letters lowered. Throws the path
// rules' and the text conversion's messages for a path they refuse.
[[nodiscard]] std::wstring MaintenanceLockName(const std::wstring& agentCopy);

// Held while the installation is being changed; closing the event and freeing its descriptor
// (when the record goes) is the release. The event is never set or reset: its existence is the
// signal.
struct MaintenanceLock {
  UniqueSecurityDescriptor descriptor;
  UniqueHandle event;  // declared last, so it is closed before its descriptor is freed
};

// Creates the lock for `agentCopy`. Throws "No se pudo proteger la operación." when its
// descriptor cannot be built, "El bloqueo de la instalación lo creó un programa sin permisos de
// administrador; no se instala ni se quita." when the existing event's owner is neither
// Administrators nor SYSTEM, and InstalacionOcupada10 "Ya hay otra instalación en curso." when
// the lock exists already or cannot be created.
[[nodiscard]] MaintenanceLock AcquireMaintenanceLock(const std::wstring& agentCopy);

}  // namespace tavelora
