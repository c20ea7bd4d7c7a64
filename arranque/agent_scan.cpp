#include "arranque/agent_scan.h"

#include <windows.h>
#include <tlhelp32.h>

#include <stdexcept>
#include <vector>

#include "arranque/token_queries.h"
#include "base/path_rules.h"
#include "base/text.h"

namespace tavelora {

namespace {

constexpr wchar_t kAgentExecutable[] = L"TaveloraAgente.exe";
constexpr wchar_t kEventPrefix[] = L"Global\\TaveloraNativo-";
constexpr wchar_t kEventGeneration[] = L"10-";
constexpr wchar_t kLocalSystemSid[] = L"S-1-5-18";
constexpr std::uint32_t kHighIntegrityRid = 0x3000;

}  // namespace

std::wstring AgentEventName(const std::wstring& kind, std::uint32_t pid) {
  return kEventPrefix + kind + kEventGeneration + DecimalText(pid);
}

bool ReadAgentState(const std::wstring& kind, std::uint32_t pid, bool whenMissing) {
  const UniqueHandle event(OpenEventW(SYNCHRONIZE, FALSE, AgentEventName(kind, pid).c_str()));
  if (!event) return whenMissing;
  return WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0;
}

std::wstring ProcessImagePath(void* process) {
  std::vector<wchar_t> buffer(kPathBufferUnits);
  DWORD length = kPathBufferUnits;
  if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &length)) return {};
  return std::wstring(buffer.data(), length);
}

bool IsImageOf(const std::wstring& image, const std::wstring& agentCopy) noexcept {
  try {
    return !image.empty() && SamePath(image, agentCopy);
  } catch (...) {
    return false;
  }
}

std::vector<AgentProcess> ScanAgents(const std::wstring& agentCopy) {
  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) throw std::runtime_error("No se pudieron consultar los procesos.");
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!Process32FirstW(snapshot.get(), &entry))
    throw std::runtime_error("No se pudieron enumerar los procesos.");

  std::vector<AgentProcess> agents;
  do {
    if (!EqualsIgnoringAsciiCase(entry.szExeFile, kAgentExecutable)) continue;
    const std::uint32_t pid = entry.th32ProcessID;
    UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
      if (GetLastError() == ERROR_ACCESS_DENIED)
        throw std::runtime_error("No se pudo comprobar la ruta de un agente. Se conserva.");
      continue;  // it has ended since the snapshot
    }
    if (!IsImageOf(ProcessImagePath(process.get()), agentCopy)) continue;

    AgentProcess agent;
    agent.pid = pid;
    DWORD session = 0;
    if (!ProcessIdToSessionId(pid, &session))
      throw std::runtime_error("No se pudo comprobar la sesión del agente.");
    agent.sessionId = session;
    agent.busy = ReadAgentState(L"ocupado", pid, true);
    agent.ready = ReadAgentState(L"listo", pid, false);
    agent.viewer = ReadAgentState(L"visor", pid, false);
    const ProcessTokenInfo token = ReadProcessTokenInfo(pid);
    agent.standardAccount =
        token.integrityKnown && !token.elevated && token.integrityRid >= kHighIntegrityRid;
    agent.preStart = token.userSid == kLocalSystemSid;
    agent.process = std::move(process);
    agents.push_back(std::move(agent));
  } while (Process32NextW(snapshot.get(), &entry));
  return agents;
}

}  // namespace tavelora
