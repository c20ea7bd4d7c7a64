#include "arranque/autostart_task.h"

#include <windows.h>
#include <sddl.h>
#include <taskschd.h>
#include <wrl/client.h>

#include <stdexcept>
#include <vector>

#include "arranque/logon_trigger.h"
#include "arranque/task_scheduler.h"
#include "base/manejadores.h"
#include "base/path_rules.h"
#include "base/text.h"
#include "comun/install_options.h"

namespace tavelora {

namespace {

using Microsoft::WRL::ComPtr;

constexpr wchar_t kTaskFolder[] = L"\\Tavelora";
constexpr wchar_t kDefaultTaskPrefix[] = L"\\Tavelora\\Inicio automatico nativo - ";
constexpr std::size_t kTaskNameAccountUnits = 40;
constexpr DWORD kUserNameUnits = 256;
constexpr wchar_t kAutostartArguments[] = L"--inicio-windows";
constexpr wchar_t kNoTimeLimit[] = L"PT0S";
constexpr wchar_t kTaskNamespace[] = L"http://schemas.microsoft.com/windows/2004/02/mit/task";
constexpr wchar_t kDescription[] =
    L"Inicia Tavelora nativo al entrar en Windows, elevado y en la bandeja.";

// LocalSystem (a management tool's deployment) never logs on: its task starts the agent at the
// logon of every member of the local Users group instead.
constexpr wchar_t kLocalSystemSid[] = L"S-1-5-18";
constexpr wchar_t kUsersGroupSid[] = L"S-1-5-32-545";

constexpr HRESULT kFileNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr HRESULT kPathNotFound = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);

bool IsNotFound(HRESULT result) {
  return result == kFileNotFound || result == kPathNotFound;
}

// Ordinal comparison without regard to case, as Windows compares account and file names.
bool EqualsIgnoringCase(const std::wstring& first, const std::wstring& second) {
  return CompareStringOrdinal(first.c_str(), static_cast<int>(first.size()), second.c_str(),
                              static_cast<int>(second.size()), TRUE) == CSTR_EQUAL;
}

bool ForEveryUser(const AutostartTask& task) {
  return EqualsIgnoringCase(task.userSid, kLocalSystemSid);
}

// COM for the calling thread, undone at the end only when this call did it.
class ComApartment {
 public:
  ComApartment() : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComApartment() {
    if (initialised_) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool initialised_;
};

HRESULT OpenRootFolder(ComPtr<ITaskFolder>& root) {
  ComPtr<ITaskService> service;
  HRESULT result = CreateTaskService(service);
  if (SUCCEEDED(result)) result = ConnectLocal(service.Get());
  if (SUCCEEDED(result)) result = service->GetFolder(MakeBstr(L"\\").get(), root.GetAddressOf());
  return result;
}

std::wstring FolderOf(const std::wstring& program) {
  const std::size_t slash = program.find_last_of(L"\\/");
  return slash == std::wstring::npos ? program : program.substr(0, slash);
}

std::wstring NameOf(const std::wstring& taskPath) {
  const std::size_t slash = taskPath.find_last_of(L'\\');
  return slash == std::wstring::npos ? taskPath : taskPath.substr(slash + 1);
}

bool IsExistingFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The single executable action of a definition, or nothing.
ComPtr<IExecAction> SingleExecAction(ITaskDefinition* definition) {
  ComPtr<IActionCollection> actions;
  LONG count = 0;
  ComPtr<IAction> action;
  TASK_ACTION_TYPE type{};
  ComPtr<IExecAction> exec;
  if (FAILED(definition->get_Actions(actions.GetAddressOf())) || !actions ||
      FAILED(actions->get_Count(&count)) || count != 1 ||
      FAILED(actions->get_Item(1, action.GetAddressOf())) || !action ||
      FAILED(action->get_Type(&type)) || type != TASK_ACTION_EXEC || FAILED(action.As(&exec)))
    return nullptr;
  return exec;
}

bool PrincipalMatches(ITaskDefinition* definition, const AutostartTask& task) {
  ComPtr<IPrincipal> principal;
  UniqueBstr account;
  TASK_RUNLEVEL_TYPE runLevel{};
  TASK_LOGON_TYPE logonType{};
  if (FAILED(definition->get_Principal(principal.GetAddressOf())) || !principal ||
      FAILED(principal->get_RunLevel(&runLevel)) || runLevel != TASK_RUNLEVEL_HIGHEST)
    return false;
  // A group principal is known by its GroupId alone: what logon type Windows reports for it is
  // not documented.
  if (ForEveryUser(task))
    return SUCCEEDED(principal->get_GroupId(account.put())) &&
           AccountMatchesSid(TextOf(account), kUsersGroupSid);
  return SUCCEEDED(principal->get_LogonType(&logonType)) &&
         logonType == TASK_LOGON_INTERACTIVE_TOKEN &&
         SUCCEEDED(principal->get_UserId(account.put())) &&
         AccountMatchesSid(TextOf(account), task.userSid);
}

bool TriggerMatches(ITaskDefinition* definition, const AutostartTask& task) {
  ComPtr<ITriggerCollection> triggers;
  LONG count = 0;
  ComPtr<ITrigger> trigger;
  TASK_TRIGGER_TYPE2 type{};
  VARIANT_BOOL enabled = VARIANT_FALSE;
  ComPtr<ILogonTrigger> logon;
  UniqueBstr user;
  if (FAILED(definition->get_Triggers(triggers.GetAddressOf())) || !triggers ||
      FAILED(triggers->get_Count(&count)) || count != 1 ||
      FAILED(triggers->get_Item(1, trigger.GetAddressOf())) || !trigger ||
      FAILED(trigger->get_Type(&type)) || type != TASK_TRIGGER_LOGON ||
      FAILED(trigger->get_Enabled(&enabled)) || enabled != VARIANT_TRUE ||
      FAILED(trigger.As(&logon)) || FAILED(logon->get_UserId(user.put())))
    return false;
  // The group's task fires at anyone's logon: its trigger names no user.
  if (ForEveryUser(task)) return TextOf(user).empty();
  return AccountMatchesSid(TextOf(user), task.userSid);
}

bool SettingsMatch(ITaskSettings* settings, const AutostartTask& task) {
  UniqueBstr limit;
  TASK_INSTANCES_POLICY policy{};
  VARIANT_BOOL disallowOnBatteries = VARIANT_TRUE;
  VARIANT_BOOL stopOnBatteries = VARIANT_TRUE;
  return SUCCEEDED(settings->get_ExecutionTimeLimit(limit.put())) &&
         TextOf(limit) == kNoTimeLimit && SUCCEEDED(settings->get_MultipleInstances(&policy)) &&
         policy == (ForEveryUser(task) ? TASK_INSTANCES_PARALLEL : TASK_INSTANCES_IGNORE_NEW) &&
         SUCCEEDED(settings->get_DisallowStartIfOnBatteries(&disallowOnBatteries)) &&
         disallowOnBatteries == VARIANT_FALSE &&
         SUCCEEDED(settings->get_StopIfGoingOnBatteries(&stopOnBatteries)) &&
         stopOnBatteries == VARIANT_FALSE;
}

}  // namespace

std::wstring XmlEscape(const std::wstring& text) {
  std::wstring escaped;
  escaped.reserve(text.size());
  for (const wchar_t unit : text) {
    switch (unit) {
      case L'"':
        escaped += L"&quot;";
        break;
      case L'&':
        escaped += L"&amp;";
        break;
      case L'<':
        escaped += L"&lt;";
        break;
      case L'>':
        escaped += L"&gt;";
        break;
      default:
        escaped += unit;
    }
  }
  return escaped;
}

std::wstring BuildAutostartXml(const AutostartTask& task) {
  const std::wstring user = XmlEscape(task.userSid);
  std::wstring xml = L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
  xml += L"<Task version=\"1.2\" xmlns=\"" + std::wstring(kTaskNamespace) + L"\">";
  xml += L"<RegistrationInfo><Description>" + std::wstring(kDescription) +
         L"</Description></RegistrationInfo>";
  if (ForEveryUser(task)) {
    xml += L"<Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>";
    xml += L"<Principals><Principal id=\"Autor\"><GroupId>" + std::wstring(kUsersGroupSid) +
           L"</GroupId><RunLevel>HighestAvailable</RunLevel></Principal></Principals>";
  } else {
    xml += L"<Triggers><LogonTrigger><Enabled>true</Enabled><UserId>" + user +
           L"</UserId></LogonTrigger></Triggers>";
    xml += L"<Principals><Principal id=\"Autor\"><UserId>" + user +
           L"</UserId><LogonType>InteractiveToken</LogonType>"
           L"<RunLevel>HighestAvailable</RunLevel></Principal></Principals>";
  }
  // The group's one task starts one agent per logon: while a first user's agent runs, the task
  // counts as running, and IgnoreNew would give every later logon no agent at all.
  xml += L"<Settings><MultipleInstancesPolicy>" +
         std::wstring(ForEveryUser(task) ? L"Parallel" : L"IgnoreNew") +
         L"</MultipleInstancesPolicy>"
         L"<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
         L"<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"
         L"<ExecutionTimeLimit>PT0S</ExecutionTimeLimit><Enabled>true</Enabled></Settings>";
  xml += L"<Actions Context=\"Autor\"><Exec><Command>" + XmlEscape(task.program) +
         L"</Command><Arguments>" + std::wstring(kAutostartArguments) +
         L"</Arguments><WorkingDirectory>" + XmlEscape(FolderOf(task.program)) +
         L"</WorkingDirectory></Exec></Actions>";
  xml += L"</Task>";
  return xml;
}

std::wstring CurrentUserName() {
  std::vector<wchar_t> buffer(kUserNameUnits);
  DWORD size = kUserNameUnits;
  if (!GetUserNameW(buffer.data(), &size)) throw std::runtime_error("No se pudo leer el usuario.");
  return buffer.data();
}

std::wstring CurrentUserSid() {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))
    throw std::runtime_error("No se pudo leer el usuario.");
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // Pointer-aligned storage for the TOKEN_USER and the SID behind it.
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    throw std::runtime_error("No se pudo leer el SID.");
  UniqueLocal<wchar_t*> text;
  if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid,
                              text.put()))
    throw std::runtime_error("SID no valido.");
  return text.get();
}

std::wstring DefaultTaskPath(const std::wstring& accountName) {
  std::wstring account = accountName.empty() ? CurrentUserName() : accountName;
  for (wchar_t& unit : account) {
    if (std::wstring_view(L"\\/:*?\"<>|").find(unit) != std::wstring_view::npos) unit = L'_';
  }
  if (account.size() > kTaskNameAccountUnits) account.resize(kTaskNameAccountUnits);
  return kDefaultTaskPrefix + account;
}

AutostartTask MakeAutostartTask(const std::wstring& program, const std::wstring& taskPath) {
  AutostartTask task;
  task.program = program.empty() ? OwnExecutablePath() : program;
  task.taskPath = taskPath.empty() ? DefaultTaskPath() : taskPath;
  task.userSid = CurrentUserSid();
  return task;
}

AutostartTask MakeAutostartTask(const std::wstring& program, const std::wstring& taskPath,
                                const InstallationAccount& account) {
  if (account.inSessionZero || !account.Found()) return MakeAutostartTask(program, taskPath);
  AutostartTask task;
  task.program = program.empty() ? OwnExecutablePath() : program;
  task.taskPath = taskPath.empty() ? DefaultTaskPath(account.name) : taskPath;
  task.userSid = account.sid;
  return task;
}

bool AccountMatchesSid(const std::wstring& account, const std::wstring& sid) {
  if (account.empty()) return false;
  if (EqualsIgnoringCase(account, sid)) return true;
  DWORD sidSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE use{};
  LookupAccountNameW(nullptr, account.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0 || domainSize == 0) return false;
  std::vector<std::uint64_t> sidBuffer((sidSize + sizeof(std::uint64_t) - 1) /
                                       sizeof(std::uint64_t));
  std::vector<wchar_t> domain(domainSize);
  if (!LookupAccountNameW(nullptr, account.c_str(), sidBuffer.data(), &sidSize, domain.data(),
                          &domainSize, &use))
    return false;
  UniqueLocal<wchar_t*> text;
  if (!ConvertSidToStringSidW(sidBuffer.data(), text.put())) return false;
  return EqualsIgnoringCase(text.get(), sid);
}

AutostartState AutostartError(std::int32_t hresult) {
  AutostartState state;
  state.error = hresult;
  state.message =
      hresult == E_ACCESSDENIED
          ? "Windows no ha permitido cambiar la tarea. Abre Tavelora como administrador."
          : "No se pudo cambiar el inicio automático (error " +
                Utf16ToUtf8(DecimalText(static_cast<std::uint32_t>(hresult))) + ").";
  return state;
}

AutostartState ReadAutostartState(const AutostartTask& task) {
  const ComApartment apartment;
  ComPtr<ITaskFolder> root;
  HRESULT result = OpenRootFolder(root);
  if (FAILED(result)) return AutostartError(result);

  ComPtr<IRegisteredTask> registered;
  result = root->GetTask(MakeBstr(task.taskPath).get(), registered.GetAddressOf());
  if (IsNotFound(result)) return {};
  if (FAILED(result)) return AutostartError(result);

  VARIANT_BOOL enabled = VARIANT_FALSE;
  if (FAILED(registered->get_Enabled(&enabled)) || enabled != VARIANT_TRUE) return {};
  ComPtr<ITaskDefinition> definition;
  result = registered->get_Definition(definition.GetAddressOf());
  if (FAILED(result)) return AutostartError(result);
  if (!definition) return AutostartError(E_POINTER);

  const ComPtr<IExecAction> exec = SingleExecAction(definition.Get());
  if (!exec) return {};
  UniqueBstr path;
  UniqueBstr arguments;
  const bool pathRead = SUCCEEDED(exec->get_Path(path.put()));
  const bool argumentsRead = SUCCEEDED(exec->get_Arguments(arguments.put())) && arguments;
  const std::wstring program = pathRead ? TextOf(path) : std::wstring();
  if (program.empty() || !argumentsRead || TextOf(arguments) != kAutostartArguments ||
      !IsExistingFile(program)) {
    AutostartState gone;
    gone.message = "La tarea de inicio apunta a una copia que ya no existe.";
    return gone;
  }

  if (!PrincipalMatches(definition.Get(), task)) return {};
  if (!TriggerMatches(definition.Get(), task)) return {};
  ComPtr<ITaskSettings> settings;
  if (FAILED(definition->get_Settings(settings.GetAddressOf())) || !settings) return {};

  AutostartState state;
  state.active = SettingsMatch(settings.Get(), task);
  state.taskProgram = program;
  state.otherCopy = !EqualsIgnoringCase(program, task.program);
  if (state.active && state.otherCopy)
    state.message = "El inicio está activo y usa otra copia de Tavelora.";
  return state;
}

AutostartState ApplyAutostart(const AutostartTask& task, bool enable) {
  const ComApartment apartment;
  ComPtr<ITaskFolder> root;
  HRESULT result = OpenRootFolder(root);
  if (FAILED(result)) return AutostartError(result);

  if (!enable) {
    result = root->DeleteTask(MakeBstr(task.taskPath).get(), 0);
    if (IsNotFound(result)) return {};
    if (FAILED(result)) return AutostartError(result);
    return ReadAutostartState(task);
  }

  ComPtr<ITaskFolder> folder;
  result = OpenProductTaskFolder(root.Get(), true, folder);
  if (FAILED(result)) return AutostartError(result);

  ComPtr<IRegisteredTask> registered;
  result = folder->RegisterTask(
      MakeBstr(NameOf(task.taskPath)).get(), MakeBstr(BuildAutostartXml(task)).get(),
      TASK_CREATE_OR_UPDATE, EmptyVariant(), EmptyVariant(),
      ForEveryUser(task) ? TASK_LOGON_GROUP : TASK_LOGON_INTERACTIVE_TOKEN, EmptyVariant(),
      registered.GetAddressOf());
  if (FAILED(result)) return AutostartError(result);
  return ReadAutostartState(task);
}

void RemoveNativeTasks(const std::wstring& agentCopy) {
  ComPtr<ITaskService> service;
  if (FAILED(CreateTaskService(service)))
    throw std::runtime_error("No se pudo abrir Task Scheduler.");
  if (FAILED(ConnectLocal(service.Get())))
    throw std::runtime_error("No se pudo conectar con las tareas.");

  ComPtr<ITaskFolder> folder;
  const HRESULT result = service->GetFolder(MakeBstr(kTaskFolder).get(), folder.GetAddressOf());
  if (IsNotFound(result)) return;
  if (FAILED(result) || !folder)
    throw std::runtime_error("No se pudo consultar la carpeta de tareas.");

  ComPtr<IRegisteredTaskCollection> tasks;
  LONG count = 0;
  if (FAILED(folder->GetTasks(TASK_ENUM_HIDDEN, tasks.GetAddressOf())) || !tasks ||
      FAILED(tasks->get_Count(&count)))
    throw std::runtime_error("No se pudieron enumerar las tareas nativas.");

  std::vector<std::wstring> names;
  for (LONG index = 1; index <= count; ++index) {
    VARIANT position;
    VariantInit(&position);
    position.vt = VT_I4;
    position.lVal = index;
    ComPtr<IRegisteredTask> registered;
    if (FAILED(tasks->get_Item(position, registered.GetAddressOf())) || !registered)
      throw std::runtime_error("No se pudo leer una tarea.");

    ComPtr<ITaskDefinition> definition;
    if (FAILED(registered->get_Definition(definition.GetAddressOf())) || !definition) continue;
    const ComPtr<IExecAction> exec = SingleExecAction(definition.Get());
    if (!exec) continue;
    UniqueBstr path;
    UniqueBstr arguments;
    if (FAILED(exec->get_Path(path.put())) || !path ||
        FAILED(exec->get_Arguments(arguments.put())) || !arguments)
      continue;
    if (TextOf(arguments) != kAutostartArguments) continue;
    bool same = false;
    try {
      same = SamePath(TextOf(path), agentCopy);
    } catch (const std::exception&) {
      // A path that cannot be normalized is no copy of ours.
    }
    if (!same) continue;
    UniqueBstr name;
    if (FAILED(registered->get_Name(name.put())) || !name)
      throw std::runtime_error("No se pudo leer el nombre de una tarea.");
    names.push_back(TextOf(name));
  }

  for (const std::wstring& name : names) {
    if (FAILED(folder->DeleteTask(MakeBstr(name).get(), 0)))
      throw std::runtime_error("No se pudo quitar una tarea de la copia instalada.");
  }
}

}  // namespace tavelora
