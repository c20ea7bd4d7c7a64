#pragma once
// The parsed command line and the names and folders that place one installation.

#include <string>

namespace tavelora {

struct InstallOptions {
  bool silent = false;                // --silencioso
  bool update = false;                // --actualizar
  bool uninstall = false;             // --desinstalar
  bool autostart = true;              // cleared by --sin-inicio
  bool wipeIdentity = false;          // --borrar-identidad, or "yes" to the second question
  bool force = false;                 // --forzar
  bool simulateStartFailure = false;  // --prueba-fallo-arranque
  // --devolver-electron: what the boot task runs after a run ended while the Electron edition
  // was paused.
  bool giveBackElectron = false;
  std::wstring testFolder;  // --carpeta <folder>
  std::wstring logPath;     // --registro <file>, else defaulted by the entry point
  // Where the default log goes on once the run removes the folder that held it; empty when the
  // log was given with --registro.
  std::wstring keptLogPath;
  std::wstring ownExecutablePath;
};

struct ServiceLocation {
  std::wstring uacServiceName;
  std::wstring uacPipeName;
  std::wstring serviceFolder;
};

struct InstallerPaths {
  std::wstring installFolder;
  std::wstring agentCopy;
  std::wstring preStartFile;
  std::wstring standardFile;
  std::wstring dataFolder;
  bool isTest = false;
};

// Arguments from index 1 on; throws "Argumentos del instalador no válidos." (also for an empty
// "--carpeta" value, which would otherwise select the real installation).
[[nodiscard]] InstallOptions ParseInstallOptions(int argumentCount,
                                                 const wchar_t* const* arguments);

// The same, into existing options: when it throws, what came before the fault (a --registro
// log path above all) is already set, so the failure can be logged there.
void ParseInstallOptionsInto(InstallOptions& options, int argumentCount,
                             const wchar_t* const* arguments);

// The default installation for an empty test folder, else the checked test installation.
[[nodiscard]] ServiceLocation ResolveServiceLocation(const std::wstring& testFolder);

// Derived from the service folder alone (and, for the default data folder, ProgramData).
[[nodiscard]] InstallerPaths ResolveInstallerPaths(const std::wstring& serviceFolder);

// Full path of the running executable; throws "Ruta del ejecutable no valida.".
[[nodiscard]] std::wstring OwnExecutablePath();

}  // namespace tavelora
