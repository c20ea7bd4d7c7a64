#pragma once
// The running agents of one installation, recognised by the image path of their process, and the
// states each agent publishes as named events ("Global\TaveloraNativo-" + kind + "10-" + pid).
// The maintenance steps of the engine and the session launch both read them.

#include <cstdint>
#include <string>
#include <vector>

#include "base/manejadores.h"

namespace tavelora {

struct AgentProcess {
  std::uint32_t pid = 0;
  std::uint32_t sessionId = 0;
  bool busy = false;             // "ocupado"; an agent that does not publish it counts as busy
  bool ready = false;            // "listo"
  bool standardAccount = false;  // not elevated, yet at least high integrity
  bool preStart = false;         // runs as LocalSystem ("S-1-5-18")
  bool viewer = false;           // "visor"
  // Opened with SYNCHRONIZE and PROCESS_QUERY_LIMITED_INFORMATION, so that a later step can tell
  // whether this very process has ended even if its id is reused.
  UniqueHandle process;
};

// "Global\TaveloraNativo-" + kind + "10-" + the process id in decimal.
[[nodiscard]] std::wstring AgentEventName(const std::wstring& kind, std::uint32_t pid);

// Opens the state event for SYNCHRONIZE and tests it without waiting: signalled means true. A
// missing event (or one that cannot be opened) gives `whenMissing`.
[[nodiscard]] bool ReadAgentState(const std::wstring& kind, std::uint32_t pid, bool whenMissing);

// Every running "TaveloraAgente.exe" whose image is `agentCopy`, in the order the system lists
// processes. Throws "No se pudieron consultar los procesos.", "No se pudieron enumerar los
// procesos.", "No se pudo comprobar la ruta de un agente. Se conserva." (an agent that may not be
// opened) and "No se pudo comprobar la sesión del agente.".
[[nodiscard]] std::vector<AgentProcess> ScanAgents(const std::wstring& agentCopy);

// Image path of an open process (QueryFullProcessImageNameW, 32,768 units); empty on failure.
[[nodiscard]] std::wstring ProcessImagePath(void* process);

// Whether `image` (a process's image path) is the file `agentCopy`. A path the path rules refuse
// (a network share, a device path) belongs to some other copy: false, never an exception.
[[nodiscard]] bool IsImageOf(const std::wstring& image, const std::wstring& agentCopy) noexcept;

}  // namespace tavelora
