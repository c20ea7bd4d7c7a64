#include "producto/servicio/reanudar.h"

#include <windows.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <stdexcept>

#include "base/manejadores.h"
#include "base/text.h"
#include "producto/comun/rutas.h"

namespace tavelora::producto {

namespace {

constexpr wchar_t kResumeFile[] = L"\\reanudar10.json";
constexpr wchar_t kAgentCopy[] = L"\\agente\\TaveloraAgente.exe";
constexpr wchar_t kTestFolderPrefix[] = L"TaveloraNativoUacPrueba-";
constexpr DWORD kResumeFileLimit = 65536;
constexpr wchar_t kDesktop[] = L"WinSta0\\Default";

[[noreturn]] void InvalidResumeFile() {
  throw std::runtime_error("reanudar10.json no valido.");
}

std::string Number(std::uint32_t value) {
  return Utf16ToUtf8(DecimalText(value));
}

// Nothing when the file does not exist; throws when it cannot be read whole (the installer may
// be writing it just now).
std::optional<std::string> ReadResumeFile(const std::wstring& path) {
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw std::runtime_error("No se pudo leer reanudar10.json.");
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart > kResumeFileLimit)
    throw std::runtime_error("No se pudo leer reanudar10.json.");
  std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  if (!text.empty() &&
      (!ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &read, nullptr) ||
       read != text.size()))
    throw std::runtime_error("No se pudo leer reanudar10.json.");
  return text;
}

// The token for an agent in another session: the session's user, or for the pre-start agent
// this service's own account moved into that session.
UniqueHandle TokenForSession(const ResumeEntry& entry) {
  UniqueHandle token;
  if (!entry.preStart) {
    if (!WTSQueryUserToken(entry.session, token.put())) return {};
    return token;
  }
  UniqueHandle own;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, own.put())) return {};
  if (!DuplicateTokenEx(own.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary,
                        token.put()))
    return {};
  DWORD session = entry.session;
  if (!SetTokenInformation(token.get(), TokenSessionId, &session, sizeof session)) return {};
  return token;
}

}  // namespace

AgentPlace AgentPlaceFor(const std::wstring& serviceFolder) {
  AgentPlace place;
  place.isTest = LastComponent(serviceFolder).starts_with(kTestFolderPrefix);
  place.installFolder = place.isTest ? serviceFolder : FolderOf(serviceFolder);
  place.agentCopy = place.installFolder + kAgentCopy;
  return place;
}

std::vector<ResumeEntry> ParseResumeFile(const std::string& text) {
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_array()) InvalidResumeFile();
  std::vector<ResumeEntry> entries;
  for (const nlohmann::json& item : json) {
    if (!item.is_object() || item.size() != 3 || !item.contains("estandar") ||
        !item.contains("preInicio") || !item.contains("sesion") || !item["estandar"].is_boolean() ||
        !item["preInicio"].is_boolean() || !item["sesion"].is_number_unsigned() ||
        item["sesion"].get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      InvalidResumeFile();
    entries.push_back({item["sesion"].get<std::uint32_t>(), item["estandar"].get<bool>(),
                       item["preInicio"].get<bool>()});
  }
  return entries;
}

std::wstring AgentCommandLine(const AgentPlace& place, const ResumeEntry& entry) {
  const std::wstring quoted = L"\"" + place.agentCopy + L"\"";
  if (place.isTest) return quoted + L" --prueba-instalador10";
  if (entry.preStart) return quoted + L" --pre-inicio";
  if (entry.standardAccount) return quoted + L" --cuenta-estandar";
  return quoted + L" --inicio-windows";
}

ResumeWatcher::ResumeWatcher(AgentPlace place, std::function<void(const std::string&)> log)
    : place_(std::move(place)), log_(std::move(log)) {}

void ResumeWatcher::Look() {
  const std::wstring path = place_.installFolder + kResumeFile;
  std::optional<std::string> text;
  std::vector<ResumeEntry> entries;
  try {
    text = ReadResumeFile(path);
    if (!text) return;
    entries = ParseResumeFile(*text);
  } catch (const std::exception& e) {
    // Reported once per content: the file may be half written, or stay broken for good.
    const std::string content = text.value_or(std::string());
    if (reportedBadContent_ != content) log_(std::string("servicio: ") + e.what());
    reportedBadContent_ = content;
    return;
  }
  reportedBadContent_.reset();
  if (!DeleteFileW(path.c_str())) {
    log_("servicio: no se pudo retirar reanudar10.json (error " + Number(GetLastError()) +
         "); no se abren sesiones");
    return;
  }
  log_("servicio: reanudar10.json pide " + Number(static_cast<std::uint32_t>(entries.size())) +
       " sesiones");
  for (const ResumeEntry& entry : entries) Launch(entry);
}

void ResumeWatcher::Launch(const ResumeEntry& entry) {
  std::wstring commandLine = AgentCommandLine(place_, entry);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = const_cast<wchar_t*>(kDesktop);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = static_cast<WORD>(entry.preStart ? SW_HIDE : SW_SHOWNORMAL);
  PROCESS_INFORMATION process{};
  DWORD ownSession = 0;
  BOOL started = FALSE;
  // How the agent was (or was to be) started, for the log: directly in the service's own
  // session, or as the session's user (or, for a pre-start agent, as this service) there.
  std::string how;
  if (ProcessIdToSessionId(GetCurrentProcessId(), &ownSession) && ownSession == entry.session) {
    how = ", la sesión del propio servicio";
    started = CreateProcessW(place_.agentCopy.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                             0, nullptr, place_.installFolder.c_str(), &startup, &process);
  } else if (UniqueHandle token = TokenForSession(entry)) {
    how = entry.preStart ? " con el token del servicio" : " con el token del usuario de la sesión";
    void* environment = nullptr;
    const bool haveEnvironment = CreateEnvironmentBlock(&environment, token.get(), FALSE);
    started = CreateProcessAsUserW(token.get(), place_.agentCopy.c_str(), commandLine.data(),
                                   nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                   haveEnvironment ? environment : nullptr,
                                   place_.installFolder.c_str(), &startup, &process);
    if (haveEnvironment) DestroyEnvironmentBlock(environment);
  } else {
    how = entry.preStart ? ", sin token del servicio para ella"
                         : ", sin token del usuario de la sesión";
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_NO_TOKEN);
  }
  if (!started) {
    log_("servicio: no se pudo abrir el agente en la sesión " + Number(entry.session) + how +
         " (error " + Number(GetLastError()) + ")");
    return;
  }
  UniqueHandle processHandle(process.hProcess);
  UniqueHandle threadHandle(process.hThread);
  log_("servicio: agente abierto en la sesión " + Number(entry.session) + " (PID " +
       Number(process.dwProcessId) + ")" + how);
}

}  // namespace tavelora::producto
