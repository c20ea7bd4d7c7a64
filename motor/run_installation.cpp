#include "motor/run_installation.h"

#include <windows.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "archivos/json_file.h"
#include "arranque/token_queries.h"
#include "base/manejadores.h"
#include "base/path_rules.h"
#include "base/text.h"
#include "motor/agent_coordination.h"
#include "motor/install_record.h"
#include "motor/run_state.h"

namespace tavelora {

namespace {

constexpr wchar_t kAgentWindowClass[] = L"TaveloraNativo.Agente";

// An agent window of another folder means a copy the user started from elsewhere: installing
// now would leave two copies that fight over the same state, so the user closes it first.
void RequireNoAgentOfAnotherFolder(const InstallerPaths& paths) {
  const HWND window = FindWindowW(kAgentWindowClass, nullptr);
  if (window == nullptr) return;
  const auto otherCopy = [] {
    return std::runtime_error(
        "Cierra con Salir la copia de Tavelora abierta desde otra carpeta y vuelve a instalar. "
        "El instalador conserva esa copia y su proceso.");
  };
  DWORD processId = 0;
  GetWindowThreadProcessId(window, &processId);
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (!process) throw otherCopy();
  std::vector<wchar_t> image(kPathBufferUnits);
  DWORD length = kPathBufferUnits;
  if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &length)) throw otherCopy();
  bool same = false;
  try {
    same = SamePath(std::wstring(image.data(), length), paths.agentCopy);
  } catch (const std::exception&) {
  }
  if (!same) throw otherCopy();
}

// Steps 1 to 9: checks that change nothing, the lock, and the agents' consent.
void RunPreamble(RunState& state) {
  const InstallOptions& options = state.options;
  if (!IsProcessElevated(GetCurrentProcessId()))
    throw std::runtime_error("La instalación necesita permisos de administrador.");
  state.location = ResolveServiceLocation(options.testFolder);
  state.paths = ResolveInstallerPaths(state.location.serviceFolder);
  if (options.simulateStartFailure && !state.paths.isTest)
    throw std::runtime_error("El fallo simulado solo se admite en pruebas.");
  CheckNoRedirection(state.paths.installFolder);
  state.previousRecord = ReadInstallRecord(state.paths.installFolder);
  if (!state.paths.isTest && !options.update && !options.uninstall)
    RequireNoAgentOfAnotherFolder(state.paths);
  state.lock.emplace(AcquireMaintenanceLock(state.paths.agentCopy));
  state.sessions = TakeSessionSnapshot(state.paths.agentCopy);
  state.account = FindInstallationAccount();
  if (!state.account.Found())
    Report(state.sink, std::string(options.uninstall ? "desinstalación: " : "instalación: ") +
                           "sin cuenta de la instalación (nadie ha entrado en la sesión); los "
                           "pasos de una cuenta se saltan.");
  if ((options.update || options.uninstall) && !options.force) {
    RequireNobodyConnected(state.paths.agentCopy);
    WaitForRestReservation(state.paths.agentCopy);
  }
}

}  // namespace

bool PathExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void WriteAgentJson(const RunState& state, const std::string& sha256,
                    const std::string& previousSha256) {
  const std::string copy = Utf16ToUtf8(state.paths.agentCopy);
  WriteJsonFile(
      state.location.serviceFolder + L"\\agente.json",
      nlohmann::json{
          {"ruta", copy}, {"copia", copy}, {"sha256", sha256}, {"sha256Anterior", previousSha256}});
}

int RunInstallation(const InstallOptions& options, const PackageContents& package,
                    const std::wstring& ownExecutablePath, HANDLE ownExecutableFile,
                    ProgressSink sink) {
  // The state owns the sink from here on: it goes with the lock and the session tokens, before
  // the engine returns or its failure leaves it.
  RunState state(options, package, ownExecutablePath, ownExecutableFile, std::move(sink));
  RunPreamble(state);
  if (options.uninstall)
    RunUninstallSequence(state);
  else
    RunInstallSequence(state);
  return 0;
}

}  // namespace tavelora
