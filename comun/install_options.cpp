#include "comun/install_options.h"

#include <windows.h>
#include <shlobj.h>

#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/path_rules.h"

namespace tavelora {

namespace {

constexpr std::wstring_view kTestRoot = L"C:\\TaveloraNativo\\pruebas-etapa8\\";
constexpr std::wstring_view kTestPrefix = L"TaveloraNativoUacPrueba-";
constexpr std::wstring_view kHexDigits = L"0123456789abcdefABCDEF";
constexpr std::size_t kMinSuffix = 8;
constexpr std::size_t kMaxSuffix = 64;

[[noreturn]] void ThrowBadArguments() {
  throw std::runtime_error("Argumentos del instalador no válidos.");
}

std::wstring KnownFolder(int csidl, const char* missingMessage) {
  wchar_t buffer[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer)))
    throw std::runtime_error(missingMessage);
  return buffer;
}

std::wstring LastComponent(const std::wstring& path) {
  const std::size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

InstallOptions ParseInstallOptions(int argumentCount, const wchar_t* const* arguments) {
  InstallOptions options;
  ParseInstallOptionsInto(options, argumentCount, arguments);
  return options;
}

void ParseInstallOptionsInto(InstallOptions& options, int argumentCount,
                             const wchar_t* const* arguments) {
  for (int i = 1; i < argumentCount; ++i) {
    const std::wstring_view argument = arguments[i];
    if (argument == L"--silencioso") {
      options.silent = true;
    } else if (argument == L"--actualizar") {
      options.update = true;
    } else if (argument == L"--desinstalar") {
      options.uninstall = true;
    } else if (argument == L"--sin-inicio") {
      options.autostart = false;
    } else if (argument == L"--borrar-identidad") {
      options.wipeIdentity = true;
    } else if (argument == L"--forzar") {
      options.force = true;
    } else if (argument == L"--prueba-fallo-arranque") {
      options.simulateStartFailure = true;
    } else if (argument == L"--devolver-electron") {
      options.giveBackElectron = true;
    } else {
      if (i + 1 >= argumentCount) ThrowBadArguments();
      if (argument == L"--carpeta") {
        // An empty folder would select the machine's real installation: a test script whose
        // folder variable came out empty must not update or remove the real product.
        options.testFolder = arguments[++i];
        if (options.testFolder.empty()) ThrowBadArguments();
      } else if (argument == L"--registro") {
        options.logPath = arguments[++i];
      } else {
        ThrowBadArguments();
      }
    }
  }
}

ServiceLocation ResolveServiceLocation(const std::wstring& testFolder) {
  if (testFolder.empty()) {
    return ServiceLocation{
        L"TaveloraNativoUac", L"\\\\.\\pipe\\TaveloraNativo-uac",
        KnownFolder(CSIDL_PROGRAM_FILES, "No se pudo localizar Archivos de programa.") +
            L"\\TaveloraNativo\\servicio"};
  }
  const std::wstring folder = NormalizeLocalPath(testFolder);
  CheckNoRedirection(folder);
  const char* outsideRoot = "--carpeta solo admite pruebas aisladas en pruebas-etapa8.";
  if (folder.size() < kTestRoot.size() ||
      !EqualsIgnoringAsciiCase(std::wstring_view(folder).substr(0, kTestRoot.size()), kTestRoot))
    throw std::runtime_error(outsideRoot);
  const std::wstring last = LastComponent(folder);
  if (!last.starts_with(kTestPrefix)) throw std::runtime_error(outsideRoot);
  const std::wstring suffix = last.substr(kTestPrefix.size());
  if (suffix.size() < kMinSuffix || suffix.size() > kMaxSuffix ||
      suffix.find_first_not_of(kHexDigits) != std::wstring::npos)
    throw std::runtime_error("Sufijo de instalación temporal no válido.");
  return ServiceLocation{last, L"\\\\.\\pipe\\TaveloraNativo-uacPrueba-" + suffix, folder};
}

InstallerPaths ResolveInstallerPaths(const std::wstring& serviceFolder) {
  CheckLocalPathNoRedirection(serviceFolder);
  InstallerPaths paths;
  paths.isTest = LastComponent(serviceFolder).starts_with(kTestPrefix);
  if (paths.isTest) {
    paths.installFolder = serviceFolder;
  } else {
    const std::size_t slash = serviceFolder.rfind(L'\\');
    paths.installFolder = serviceFolder.substr(0, slash);
  }
  paths.agentCopy = paths.installFolder + L"\\agente\\TaveloraAgente.exe";
  paths.preStartFile = paths.installFolder + L"\\pre-inicio\\pre-inicio.json";
  paths.standardFile = paths.installFolder + L"\\estandar.json";
  paths.dataFolder = paths.isTest
                         ? paths.installFolder + L"\\datos8"
                         : KnownFolder(CSIDL_COMMON_APPDATA, "No se pudo localizar ProgramData.") +
                               L"\\TaveloraNativo";
  return paths;
}

std::wstring OwnExecutablePath() {
  std::vector<wchar_t> buffer(kPathBufferUnits);
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), kPathBufferUnits);
  if (length == 0 || length >= kPathBufferUnits)
    throw std::runtime_error("Ruta del ejecutable no valida.");
  return std::wstring(buffer.data(), length);
}

}  // namespace tavelora
