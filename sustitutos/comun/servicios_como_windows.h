#pragma once
// Two answers of Windows' service manager that Wine's does not give, for the stand-ins and the
// tests that need them:
// - a service whose process has ended while it was starting or stopping is stopped (Wine keeps
//   it START_PENDING or STOP_PENDING for good and only notices the end of a running one);
// - the process of a service runs as LocalSystem: an administrator opens it to end it only with
//   SeDebugPrivilege enabled (Wine lets every process of the prefix end it).

#include <windows.h>

#include <string>

namespace tavelora::sustitutos {

// Whether the process `pid` no longer runs (it cannot be opened at all, or it has ended).
[[nodiscard]] bool ProcesoTerminado(DWORD pid);

// What Windows answers where Wine keeps a pending state: a START_PENDING or STOP_PENDING status
// whose process has ended becomes SERVICE_STOPPED, no process, no controls, exit code 1067 (the
// process ended unexpectedly) when it died starting and 0 when it died stopping.
void EstadoComoWindows(SERVICE_STATUS_PROCESS& estado);

// The same for what QueryServiceStatusEx wrote at `nivel` into `datos` (`tam` bytes): only a
// SC_STATUS_PROCESS_INFO answer that fits is changed.
void EstadoComoWindows(SC_STATUS_TYPE nivel, BYTE* datos, DWORD tam);

// Whether `pid` is the process of a running service of the machine.
[[nodiscard]] bool EsProcesoDeServicio(DWORD pid);

// The name of the running (or starting) service whose process is `pid`; empty when none is.
[[nodiscard]] std::wstring ServicioDelProceso(DWORD pid);

// Whether this process's token (or the thread's, when it impersonates) has SeDebugPrivilege
// enabled.
[[nodiscard]] bool DepuracionActivada();

// Whether Windows would refuse OpenProcess(`acceso`, `pid`) from this administrator's process:
// PROCESS_TERMINATE on a service's process without SeDebugPrivilege enabled.
[[nodiscard]] bool WindowsNegariaAbrir(DWORD acceso, DWORD pid);

}  // namespace tavelora::sustitutos
