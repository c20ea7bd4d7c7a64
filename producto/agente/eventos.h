#pragma once
// The named events through which the agent shows its state to the installer and receives the
// request to close: "Global\TaveloraNativo-" + kind + "10-" + process id.

#include <windows.h>

#include <string>

#include "base/manejadores.h"

namespace tavelora::producto {

// State events: full access for SYSTEM and Administrators, SYNCHRONIZE (read the state) for the
// local Users group.
inline constexpr wchar_t kStateEventSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100000;;;BU)";
// The close request: only SYSTEM and Administrators may open it at all.
inline constexpr wchar_t kCloseEventSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

[[nodiscard]] std::wstring AgentEventName(const wchar_t* kind, DWORD pid);

// A manual-reset event of this process, created with the descriptor. A name that already exists
// was planted by someone else (process ids are reused, but a process's events die with it), so
// it is refused: "No se pudo publicar el estado del agente.".
[[nodiscard]] UniqueHandle PublishAgentEvent(const wchar_t* kind, const wchar_t* sddl,
                                             bool signalled);

}  // namespace tavelora::producto
