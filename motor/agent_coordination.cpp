#include "motor/agent_coordination.h"

#include <windows.h>

#include <stdexcept>
#include <vector>

#include "archivos/text.h"
#include "arranque/agent_scan.h"
#include "comun/errores.h"
#include "comun/manejadores.h"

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
// Returns false when it turns out to have ended on its own.
bool TerminateVerified(const AgentProcess& agent, const std::wstring& agentCopy) {
  const UniqueHandle again(OpenProcess(
      SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, agent.pid));
  if (!again) return false;
  if (WaitForSingleObject(agent.process.get(), 0) == WAIT_OBJECT_0) return false;
  if (!SameCreationTime(agent.process.get(), again.get()) ||
      !IsImageOf(ProcessImagePath(again.get()), agentCopy) || !TerminateProcess(again.get(), 0) ||
      WaitForSingleObject(again.get(), kTerminationWaitMs) != WAIT_OBJECT_0)
    throw std::runtime_error("No se pudo cerrar el PID de la copia instalada.");
  return true;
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
  const std::vector<AgentProcess> agents = ScanAgents(agentCopy);
  for (const AgentProcess& agent : agents) {
    if (agent.busy && !allowBusy)
      throw InstalacionOcupada10("Hay alguien conectado o el agente no confirmó reposo.");
    const UniqueHandle close(
        OpenEventW(EVENT_MODIFY_STATE, FALSE, AgentEventName(L"cerrar", agent.pid).c_str()));
    if (close) SetEvent(close.get());
  }

  // One window for all of them: agents that stay cost ten seconds in all, not ten each.
  const ULONGLONG start = GetTickCount64();
  for (const AgentProcess& agent : agents) {
    const ULONGLONG elapsed = GetTickCount64() - start;
    const DWORD remaining =
        elapsed >= kCloseWindowMs ? 0 : static_cast<DWORD>(kCloseWindowMs - elapsed);
    if (WaitForSingleObject(agent.process.get(), remaining) == WAIT_OBJECT_0) continue;
    if (TerminateVerified(agent, agentCopy))
      Report(sink, "instalación: se cerró el PID comprobado " +
                       Utf16ToUtf8(DecimalText(agent.pid)) + " tras esperar 10 s.");
  }
}

}  // namespace tavelora
