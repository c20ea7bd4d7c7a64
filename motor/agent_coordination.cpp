#include "motor/agent_coordination.h"

#include <windows.h>

#include <stdexcept>
#include <vector>

#include "arranque/agent_scan.h"
#include "arranque/session_launch.h"
#include "arranque/token_queries.h"
#include "base/errores.h"
#include "base/manejadores.h"
#include "base/text.h"

namespace tavelora {

namespace {

constexpr ULONGLONG kReservationLimitMs = 4000;
constexpr DWORD kReservationPollMs = 50;
constexpr ULONGLONG kCloseWindowMs = 10000;
constexpr DWORD kTerminationWaitMs = 5000;

bool SameCreationTime(HANDLE first, HANDLE second) {
  FILETIME created[2]{}, ignored[3]{};
  return GetProcessTimes(first, &created[0], &ignored[0], &ignored[1], &ignored[2]) &&
         GetProcessTimes(second, &created[1], &ignored[0], &ignored[1], &ignored[2]) &&
         CompareFileTime(&created[0], &created[1]) == 0;
}

// An agent still running after the window: ended by force, but only once it is shown to be the
// very process the scan found (its id may have been reused since) and the installed copy.
// Returns false when it turns out to have ended on its own. A process that cannot be opened
// again (another account's, LocalSystem's) is judged by the scan's own handle: still running,
// it is a failure, never taken for ended.
bool TerminateVerified(const AgentProcess& agent, const std::wstring& agentCopy) {
  // Another account's agent (or LocalSystem's) opens to be ended only with this privilege.
  const ScopedPrivileges debug({L"SeDebugPrivilege"});
  const UniqueHandle again(OpenProcess(
      SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, agent.pid));
  if (WaitForSingleObject(agent.process.get(), 0) == WAIT_OBJECT_0) return false;
  if (!again || !SameCreationTime(agent.process.get(), again.get()) ||
      !IsImageOf(ProcessImagePath(again.get()), agentCopy) || !TerminateProcess(again.get(), 0) ||
      WaitForSingleObject(again.get(), kTerminationWaitMs) != WAIT_OBJECT_0)
    throw std::runtime_error("No se pudo cerrar el PID de la copia instalada.");
  return true;
}

// How far a close got: how many of the scanned agents were asked to close, and when their
// shared window began (0 before it did).
struct CloseProgress {
  std::size_t asked = 0;
  ULONGLONG windowStart = 0;
};

void CloseScanned(const std::vector<AgentProcess>& agents, const std::wstring& agentCopy,
                  bool allowBusy, const ProgressSink& sink, CloseProgress& progress) {
  for (const AgentProcess& agent : agents) {
    if (agent.busy && !allowBusy)
      throw InstalacionOcupada10("Hay alguien conectado o el agente no confirmó reposo.");
    ++progress.asked;
    const UniqueHandle close(
        OpenEventW(EVENT_MODIFY_STATE, FALSE, AgentEventName(L"cerrar", agent.pid).c_str()));
    if (close) SetEvent(close.get());
  }

  // One window for all of them: agents that stay cost ten seconds in all, not ten each.
  progress.windowStart = GetTickCount64();
  for (const AgentProcess& agent : agents) {
    const ULONGLONG elapsed = GetTickCount64() - progress.windowStart;
    const DWORD remaining =
        elapsed >= kCloseWindowMs ? 0 : static_cast<DWORD>(kCloseWindowMs - elapsed);
    if (WaitForSingleObject(agent.process.get(), remaining) == WAIT_OBJECT_0) continue;
    if (TerminateVerified(agent, agentCopy))
      Report(sink, "instalación: se cerró el PID comprobado " +
                       Utf16ToUtf8(DecimalText(agent.pid)) + " tras esperar 10 s.");
  }
}

// The remembered session an agent that left was started in, taken out of the snapshot; an agent
// the snapshot does not know is handed to the service (an entry without a token).
SessionEntry TakeEntryFor(const AgentProcess& agent, SessionSnapshot& sessions) {
  for (auto entry = sessions.begin(); entry != sessions.end(); ++entry) {
    if (entry->sessionId != agent.sessionId || entry->preStart != agent.preStart ||
        entry->standardAccount != agent.standardAccount)
      continue;
    SessionEntry taken = std::move(*entry);
    sessions.erase(entry);
    return taken;
  }
  SessionEntry unknown;
  unknown.sessionId = agent.sessionId;
  unknown.preStart = agent.preStart;
  unknown.standardAccount = agent.standardAccount;
  return unknown;
}

// After a close that failed: the agents that were asked to close get what is left of their
// window to go, and each one that went is started again where it ran. Viewers are not started.
void StartAgainThoseThatLeft(const ServiceLocation& location, SessionSnapshot& sessions,
                             const std::vector<AgentProcess>& agents, const CloseProgress& progress,
                             const ProgressSink& sink) {
  const ULONGLONG windowStart = progress.windowStart != 0 ? progress.windowStart : GetTickCount64();
  SessionSnapshot again;
  for (std::size_t i = 0; i < progress.asked; ++i) {
    const AgentProcess& agent = agents[i];
    const ULONGLONG elapsed = GetTickCount64() - windowStart;
    const DWORD remaining =
        elapsed >= kCloseWindowMs ? 0 : static_cast<DWORD>(kCloseWindowMs - elapsed);
    if (WaitForSingleObject(agent.process.get(), remaining) != WAIT_OBJECT_0) continue;
    if (!agent.viewer) again.push_back(TakeEntryFor(agent, sessions));
  }
  if (!again.empty()) LaunchAgentsInSessions(location, again, false, sink);
}

}  // namespace

bool NobodyConnected(const std::wstring& agentCopy) {
  for (const AgentProcess& agent : ScanAgents(agentCopy))
    if (agent.busy) return false;
  return true;
}

void RequireNobodyConnected(const std::wstring& agentCopy) {
  if (!NobodyConnected(agentCopy))
    throw InstalacionOcupada10(
        "Hay alguien conectado. Corta la conexión antes de instalar o quitar.");
}

void WaitForRestReservation(const std::wstring& agentCopy) {
  const ULONGLONG deadline = GetTickCount64() + kReservationLimitMs;
  for (;;) {
    bool allReserved = true;
    for (const AgentProcess& agent : ScanAgents(agentCopy))
      allReserved = ReadAgentState(L"reservado", agent.pid, false) && allReserved;
    if (allReserved) return;
    Sleep(kReservationPollMs);
    if (GetTickCount64() >= deadline)
      throw InstalacionOcupada10(
          "El agente no pudo reservar el reposo; no se instala ni se quita.");
  }
}

void CloseInstalledAgents(const std::wstring& agentCopy, bool allowBusy, const ProgressSink& sink) {
  CloseProgress progress;
  CloseScanned(ScanAgents(agentCopy), agentCopy, allowBusy, sink, progress);
}

void CloseAgentsOrStartThemAgain(const ServiceLocation& location, SessionSnapshot& sessions,
                                 bool allowBusy, const ProgressSink& sink) {
  const std::wstring agentCopy = ResolveInstallerPaths(location.serviceFolder).agentCopy;
  const std::vector<AgentProcess> agents = ScanAgents(agentCopy);
  CloseProgress progress;
  try {
    CloseScanned(agents, agentCopy, allowBusy, sink, progress);
  } catch (const std::exception& failure) {
    if (progress.asked == 0) throw;
    try {
      StartAgainThoseThatLeft(location, sessions, agents, progress, sink);
    } catch (const std::exception&) {
      // Agents stay closed: something did change, so the run no longer counts as busy.
      throw std::runtime_error(failure.what());
    }
    throw;
  }
}

}  // namespace tavelora
