#include "arranque/session_launch.h"

#include <windows.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "archivos/json_file.h"
#include "arranque/agent_scan.h"
#include "arranque/token_queries.h"

namespace tavelora {

namespace {

constexpr wchar_t kResumeFile[] = L"\\reanudar10.json";
constexpr wchar_t kServiceExecutable[] = L"\\TaveloraNativoServicio.exe";
constexpr wchar_t kDesktop[] = L"WinSta0\\Default";
constexpr wchar_t kPreStartMode[] = L" --pre-inicio";
constexpr wchar_t kStandardMode[] = L" --cuenta-estandar";
constexpr wchar_t kNormalMode[] = L" --inicio-windows";
constexpr wchar_t kTestMode[] = L" --prueba-instalador10";
constexpr ULONGLONG kRegistrationLimitMs = 60000;
constexpr DWORD kRegistrationPollMs = 200;

std::optional<DWORD> OwnSession() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return std::nullopt;
  return session;
}

std::wstring AgentCommandLine(const InstallerPaths& paths, const SessionEntry& entry) {
  const std::wstring quoted = L"\"" + paths.agentCopy + L"\"";
  if (paths.isTest) return quoted + kTestMode;
  if (entry.preStart) return quoted + kPreStartMode;
  if (entry.standardAccount) return quoted + kStandardMode;
  return quoted + kNormalMode;
}

// Starts the agent in the entry's session with its token; false when no process was created.
bool StartAgent(const InstallerPaths& paths, const SessionEntry& entry,
                std::optional<DWORD> ownSession) {
  if (!entry.token) return false;
  std::wstring commandLine = AgentCommandLine(paths, entry);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = const_cast<wchar_t*>(kDesktop);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = static_cast<WORD>(entry.preStart ? SW_HIDE : SW_SHOWNORMAL);

  // The agent gets its user's own environment; without one it inherits the installer's.
  // Only a block that was really made is kept: on failure the out value is not to be trusted.
  UniqueEnvironmentBlock environment;
  void* block = nullptr;
  if (CreateEnvironmentBlock(&block, entry.token.get(), FALSE)) environment.reset(block);

  PROCESS_INFORMATION process{};
  const ScopedPrivileges startAs({L"SeAssignPrimaryTokenPrivilege", L"SeIncreaseQuotaPrivilege"});
  BOOL started =
      CreateProcessAsUserW(entry.token.get(), paths.agentCopy.c_str(), commandLine.data(), nullptr,
                           nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, environment.get(),
                           paths.installFolder.c_str(), &startup, &process);
  // CreateProcessAsUserW wants the primary-token privilege, which administrators lack by
  // default; in its own session the installer can still start the agent through the secondary
  // logon, which needs only the impersonation privilege.
  if (!started && ownSession && *ownSession == entry.sessionId)
    started =
        CreateProcessWithTokenW(entry.token.get(), 0, paths.agentCopy.c_str(), commandLine.data(),
                                CREATE_UNICODE_ENVIRONMENT, environment.get(),
                                paths.installFolder.c_str(), &startup, &process);
  if (!started) return false;
  // The new agent runs on its own; nothing waits for it.
  UniqueHandle processHandle(process.hProcess);
  UniqueHandle threadHandle(process.hThread);
  return true;
}

// The sessions that exist now; empty when that cannot be told. Windows always lists at least
// session 0, so an empty list is never taken as "every session ended".
std::vector<DWORD> ExistingSessions() {
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) return {};
  std::vector<DWORD> ids;
  for (DWORD i = 0; i < count; ++i) ids.push_back(sessions[i].SessionId);
  WTSFreeMemory(sessions);
  return ids;
}

// A user who signs out, or a remote session that closes, during the run takes its session
// away: no agent can register there, so it is not waited for.
void ForgetEndedSessions(SessionSnapshot& snapshot, const ProgressSink& sink) {
  if (snapshot.empty()) return;
  const std::vector<DWORD> existing = ExistingSessions();
  if (existing.empty()) return;
  for (auto entry = snapshot.begin(); entry != snapshot.end();) {
    if (std::find(existing.begin(), existing.end(), entry->sessionId) != existing.end()) {
      ++entry;
      continue;
    }
    Report(sink, "instalación: la sesión " + std::to_string(entry->sessionId) +
                     " ya no existe; no se espera su agente.");
    entry = snapshot.erase(entry);
  }
}

}  // namespace

SessionSnapshot TakeSessionSnapshot(const std::wstring& agentCopy) {
  // Opening another account's agent and copying its token needs the debug privilege, here and
  // nowhere else of the scan; without it the token cannot be copied and that session goes to
  // the service.
  const ScopedPrivileges debug({L"SeDebugPrivilege"});

  SessionSnapshot snapshot;
  for (const AgentProcess& agent : ScanAgents(agentCopy)) {
    if (agent.viewer) continue;
    SessionEntry entry;
    entry.sessionId = agent.sessionId;
    entry.standardAccount = agent.standardAccount;
    entry.preStart = agent.preStart;
    UniqueHandle processToken;
    if (OpenProcessToken(agent.process.get(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY,
                         processToken.put()) &&
        !DuplicateTokenEx(processToken.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                          TokenPrimary, entry.token.put()))
      entry.token.reset();
    snapshot.push_back(std::move(entry));
  }
  return snapshot;
}

void LaunchAgentsInSessions(const ServiceLocation& location, SessionSnapshot& snapshot,
                            bool addOwnSession, const ProgressSink& sink) {
  const InstallerPaths paths = ResolveInstallerPaths(location.serviceFolder);
  const std::optional<DWORD> ownSession = OwnSession();
  // Session 0 holds services, never a user's agent: an installer run as LocalSystem by a
  // deployment tool has no session of its own to open, and the agents start at the users' logon.
  if (snapshot.empty() && addOwnSession && !paths.isTest && ownSession && *ownSession != 0) {
    SessionEntry own;
    own.sessionId = *ownSession;
    snapshot.push_back(std::move(own));
  }

  nlohmann::json resume = nlohmann::json::array();
  for (const SessionEntry& entry : snapshot) {
    if (StartAgent(paths, entry, ownSession)) continue;
    resume.push_back({{"sesion", entry.sessionId},
                      {"estandar", entry.standardAccount},
                      {"preInicio", entry.preStart}});
  }
  if (resume.empty()) return;
  WriteJsonFile(paths.installFolder + kResumeFile, resume);
  Report(sink, "instalación: se pide al servicio abrir las sesiones que estaban abiertas.");
}

bool NativeServiceRunning(const ServiceLocation& location) noexcept {
  try {
    const UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return false;
    const UniqueServiceHandle service(OpenServiceW(manager.get(), location.uacServiceName.c_str(),
                                                   SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    if (!service) return false;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&status), sizeof status, &needed) ||
        status.dwCurrentState != SERVICE_RUNNING)
      return false;
    const UniqueHandle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId));
    if (!process) return false;
    return IsImageOf(ProcessImagePath(process.get()), location.serviceFolder + kServiceExecutable);
  } catch (...) {
    return false;
  }
}

bool AgentsRegistered(const ServiceLocation& location, const SessionSnapshot& snapshot) {
  if (!NativeServiceRunning(location)) return false;
  if (snapshot.empty()) return true;
  const std::vector<AgentProcess> agents =
      ScanAgents(ResolveInstallerPaths(location.serviceFolder).agentCopy);
  for (const SessionEntry& entry : snapshot) {
    bool found = false;
    for (const AgentProcess& agent : agents)
      found = found || (agent.sessionId == entry.sessionId && agent.ready);
    if (!found) return false;
  }
  return true;
}

void WaitForAgentsRegistered(const ServiceLocation& location, SessionSnapshot& snapshot,
                             const ProgressSink& sink) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    if (AgentsRegistered(location, snapshot)) return;
    ForgetEndedSessions(snapshot, sink);
    if (AgentsRegistered(location, snapshot)) return;
    if (GetTickCount64() - start >= kRegistrationLimitMs)
      throw std::runtime_error("El servicio o el agente nuevo no se registró en 60 s.");
    Sleep(kRegistrationPollMs);
  }
}

}  // namespace tavelora
