#include "servicio/service_location.h"

#include <windows.h>

#include <stdexcept>
#include <string_view>

#include "archivos/private_files.h"
#include "base/manejadores.h"
#include "servicio/service_paths.h"

namespace tavelora {

namespace {

constexpr std::wstring_view kDefaultServiceName = L"TaveloraNativoUac";
constexpr std::wstring_view kTestNamePrefix = L"TaveloraNativoUacPrueba-";
constexpr std::size_t kTestNameMaxLength = 120;
constexpr std::wstring_view kTestSuffixCharacters =
    L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-";
constexpr wchar_t kTestPipePrefix[] = L"\\\\.\\pipe\\TaveloraNativo-uacPrueba-";
constexpr wchar_t kInstalledRuleName[] = L"Tavelora nativo (copia protegida)";
constexpr DWORD kJumpTestControl = 128;
constexpr std::uint32_t kJumpAnswerLimit = 8192;
constexpr DWORD kJumpPollMs = 50;

}  // namespace

void CheckServiceLocation(const ServiceLocation& location) {
  const ServiceLocation defaults = ResolveServiceLocation(L"");
  if (location.uacServiceName == defaults.uacServiceName) {
    if (location.uacPipeName != defaults.uacPipeName ||
        !SameServicePath(location.serviceFolder, defaults.serviceFolder))
      throw std::runtime_error("Configuración de servicio nativo no valida.");
  } else {
    const std::wstring& name = location.uacServiceName;
    if (!name.starts_with(kTestNamePrefix) || name.size() > kTestNameMaxLength)
      throw std::runtime_error("Nombre de servicio ajeno a Tavelora nativo.");
    const std::wstring suffix = name.substr(kTestNamePrefix.size());
    if (suffix.empty() || suffix.find_first_not_of(kTestSuffixCharacters) != std::wstring::npos ||
        location.uacPipeName != kTestPipePrefix + suffix)
      throw std::runtime_error("Tubería de prueba no valida.");
    const std::wstring folder = FullServicePath(location.serviceFolder);
    const std::size_t slash = folder.rfind(L'\\');
    const std::wstring last = slash == std::wstring::npos ? folder : folder.substr(slash + 1);
    if (last != name) throw std::runtime_error("Carpeta de prueba no aislada.");
  }
  CheckServiceFolderNoRedirection(location.serviceFolder);
}

std::wstring FirewallRuleName(const ServiceLocation& location) {
  return location.uacServiceName == kDefaultServiceName ? kInstalledRuleName
                                                        : location.uacServiceName;
}

std::string RunJumpTest(const ServiceLocation& location, std::uint32_t limitMs) {
  CheckServiceLocation(location);
  // An answer left from an earlier run must never pass for this one.
  DeleteFileW((location.serviceFolder + L"\\salto.txt").c_str());

  const UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  UniqueServiceHandle service;
  if (manager)
    service.reset(
        OpenServiceW(manager.get(), location.uacServiceName.c_str(), SERVICE_USER_DEFINED_CONTROL));
  SERVICE_STATUS status{};
  if (!service || !ControlService(service.get(), kJumpTestControl, &status))
    throw std::runtime_error("No se pudo pedir la prueba del salto al servicio.");

  const ULONGLONG start = GetTickCount64();
  for (;;) {
    try {
      std::string answer =
          ReadPrivateFile(location.serviceFolder + L"\\salto.txt", kJumpAnswerLimit);
      if (!answer.empty()) return answer;
    } catch (const std::exception&) {
      // Still being written, or not yet whole: the next look decides.
    }
    Sleep(kJumpPollMs);
    if (GetTickCount64() - start >= limitMs)
      throw std::runtime_error("El servicio no terminó la prueba del salto en diez segundos.");
  }
}

}  // namespace tavelora
