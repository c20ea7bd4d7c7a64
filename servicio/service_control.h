#pragma once
// The two questions the deployment and the removal put to an open service.

#include <windows.h>

#include <string>

namespace tavelora {

// The first argument of the service's registered binary path (its program); empty when the
// configuration cannot be read, is larger than 65,536 bytes or names no program.
[[nodiscard]] std::wstring RegisteredServiceProgram(SC_HANDLE service);

// Stops the service and waits for the stopped state, then up to 5 s for its process to end. The
// wait follows the service's own progress: it goes on while the service moves its check point or
// state within its wait hint, and ends once neither moved for the hint or 10 s, whichever is
// longer, or after 120 s in all. True when it stopped (or already was); false when it could not
// be asked or did not stop, with why in `why` (for the log) when given.
// A service still starting (its recovery actions restart it) is given 10 s to run before the
// stop is asked. One still starting after that hangs: its process is ended when it runs the
// service's registered program (with SeDebugPrivilege, as a service runs as LocalSystem), once
// the service's recovery actions are taken away (the handle needs SERVICE_CHANGE_CONFIG), so that
// the service manager does not start it again on its own; the deployment puts them back before it
// starts the service. The wait for the stopped state follows; when it cannot be ended, it throws
// "El servicio nativo sigue arrancando y no admite que se detenga.".
[[nodiscard]] bool StopNativeService(SC_HANDLE service, std::string* why = nullptr);

}  // namespace tavelora
