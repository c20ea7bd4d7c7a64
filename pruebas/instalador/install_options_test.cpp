#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "comun/install_options.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/mensajes.h"

namespace tavelora {
namespace {

using pruebas::MessageOf;

InstallOptions Parse(std::vector<const wchar_t*> arguments) {
  arguments.insert(arguments.begin(), L"TaveloraNativoInstalar.exe");
  return ParseInstallOptions(static_cast<int>(arguments.size()), arguments.data());
}

TEST(ParseInstallOptions, DefaultsWithoutArguments) {
  const InstallOptions options = Parse({});
  EXPECT_FALSE(options.silent || options.update || options.uninstall || options.wipeIdentity ||
               options.force || options.simulateStartFailure);
  EXPECT_TRUE(options.autostart);
  EXPECT_TRUE(options.testFolder.empty());
  EXPECT_TRUE(options.logPath.empty());
}

TEST(ParseInstallOptions, SetsEveryFlagAndValue) {
  const InstallOptions options =
      Parse({L"--silencioso", L"--actualizar", L"--desinstalar", L"--sin-inicio",
             L"--borrar-identidad", L"--forzar", L"--prueba-fallo-arranque", L"--carpeta",
             L"--sin-inicio", L"--registro", L"--silencioso", L"--silencioso"});
  EXPECT_TRUE(options.silent && options.update && options.uninstall && options.wipeIdentity &&
              options.force && options.simulateStartFailure);
  EXPECT_FALSE(options.autostart);
  EXPECT_EQ(options.testFolder, L"--sin-inicio");
  EXPECT_EQ(options.logPath, L"--silencioso");
}

TEST(ParseInstallOptions, LaterValueWins) {
  const InstallOptions options = Parse({L"--registro", L"C:\\a.log", L"--registro", L"C:\\b.log"});
  EXPECT_EQ(options.logPath, L"C:\\b.log");
}

TEST(ParseInstallOptions, RefusesMalformedCommandLines) {
  const std::vector<std::vector<const wchar_t*>> cases = {
      {L"--Silencioso"},
      {L"--silencioso=1"},
      {L"-silencioso"},
      {L"--silencios"},
      {L""},
      {L"C:\\carpeta"},
      {L"--carpeta"},
      {L"--registro"},
      {L"--silencioso", L"--carpeta"},
      {L"--desconocida", L"x"},
      {L"/silencioso"},
      {L"--CARPETA", L"C:\\x"},
      // An empty folder would mean the real installation.
      {L"--carpeta", L""},
      {L"--carpeta", L"C:\\x", L"--carpeta", L""},
      {L"--silencioso", L"--carpeta", L"", L"--desinstalar"},
  };
  for (const auto& arguments : cases)
    EXPECT_EQ(MessageOf([&] { (void)Parse(arguments); }), "Argumentos del instalador no válidos.")
        << "case starting with " << std::wstring(arguments.front()).size() << " units";
}

TEST(ResolveServiceLocation, DefaultInstallationUnderProgramFiles) {
  wchar_t programFiles[MAX_PATH];
  ASSERT_EQ(
      SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, programFiles),
      S_OK);
  const ServiceLocation location = ResolveServiceLocation(L"");
  EXPECT_EQ(location.uacServiceName, L"TaveloraNativoUac");
  EXPECT_EQ(location.uacPipeName, L"\\\\.\\pipe\\TaveloraNativo-uac");
  EXPECT_EQ(location.serviceFolder, std::wstring(programFiles) + L"\\TaveloraNativo\\servicio");
}

TEST(ResolveServiceLocation, MissingProgramFilesIsReported) {
  auto carpetas = INTERCEPTA(SHGetFolderPathW,
                             [](HWND, int, HANDLE, DWORD, LPWSTR) -> HRESULT { return E_FAIL; });
  EXPECT_EQ(MessageOf([] { (void)ResolveServiceLocation(L""); }),
            "No se pudo localizar Archivos de programa.");
  EXPECT_EQ(MessageOf([] {
              (void)ResolveInstallerPaths(L"C:\\Program Files\\TaveloraNativo\\servicio");
            }),
            "No se pudo localizar ProgramData.");
}

TEST(ResolveServiceLocation, TestInstallationNames) {
  const ServiceLocation location = ResolveServiceLocation(
      L"c:\\taveloranativo\\PRUEBAS-ETAPA8\\sub\\..\\TaveloraNativoUacPrueba-0123abCD");
  EXPECT_EQ(location.uacServiceName, L"TaveloraNativoUacPrueba-0123abCD");
  EXPECT_EQ(location.uacPipeName, L"\\\\.\\pipe\\TaveloraNativo-uacPrueba-0123abCD");
  EXPECT_EQ(location.serviceFolder,
            L"c:\\taveloranativo\\PRUEBAS-ETAPA8\\TaveloraNativoUacPrueba-0123abCD");
  const std::wstring deep = L"C:\\TaveloraNativo\\pruebas-etapa8\\a\\b\\TaveloraNativoUacPrueba-" +
                            std::wstring(64, L'f');
  EXPECT_EQ(ResolveServiceLocation(deep).serviceFolder, deep);
}

TEST(ResolveServiceLocation, RefusesFoldersThatAreNotTestInstallations) {
  const std::string outside = "--carpeta solo admite pruebas aisladas en pruebas-etapa8.";
  const std::string suffix = "Sufijo de instalación temporal no válido.";
  const std::wstring root = L"C:\\TaveloraNativo\\pruebas-etapa8\\";
  struct Case {
    std::wstring folder;
    std::string message;
  } cases[] = {
      {L"C:\\TaveloraNativo\\otra\\TaveloraNativoUacPrueba-01234567", outside},
      {L"D:\\TaveloraNativo\\pruebas-etapa8\\TaveloraNativoUacPrueba-01234567", outside},
      {root + L"taveloranativouacprueba-01234567", outside},
      {root + L"TaveloraNativoUac-01234567", outside},
      {L"C:\\TaveloraNativo\\pruebas-etapa8", outside},
      {root + L"TaveloraNativoUacPrueba-0123456", suffix},
      {root + L"TaveloraNativoUacPrueba-" + std::wstring(65, L'a'), suffix},
      {root + L"TaveloraNativoUacPrueba-0123456g", suffix},
      {root + L"TaveloraNativoUacPrueba-", suffix},
      {L"\\\\servidor\\x\\TaveloraNativoUacPrueba-01234567", "Se exige una ruta local absoluta."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MessageOf([&] { (void)ResolveServiceLocation(c.folder); }), c.message);
}

TEST(ResolveServiceLocation, RefusesATestFolderThroughALink) {
  pruebas::InstalacionPrueba instalacion;
  pruebas::CarpetaTemporal destino;
  ASSERT_TRUE(CreateDirectoryW(instalacion.carpeta().c_str(), nullptr));
  pruebas::PlantarEnlaceCarpeta(instalacion.carpeta() + L"\\enlace", destino.ruta());
  const std::wstring folder = instalacion.carpeta() + L"\\enlace\\TaveloraNativoUacPrueba-01234567";
  EXPECT_EQ(MessageOf([&] { (void)ResolveServiceLocation(folder); }),
            "La ruta tiene una redirección.");
}

TEST(ResolveInstallerPaths, DefaultAndTestInstallations) {
  const InstallerPaths defaults =
      ResolveInstallerPaths(L"C:\\Program Files\\TaveloraNativo\\servicio");
  EXPECT_FALSE(defaults.isTest);
  EXPECT_EQ(defaults.installFolder, L"C:\\Program Files\\TaveloraNativo");
  EXPECT_EQ(defaults.agentCopy, L"C:\\Program Files\\TaveloraNativo\\agente\\TaveloraAgente.exe");
  EXPECT_EQ(defaults.preStartFile,
            L"C:\\Program Files\\TaveloraNativo\\pre-inicio\\pre-inicio.json");
  EXPECT_EQ(defaults.standardFile, L"C:\\Program Files\\TaveloraNativo\\estandar.json");
  wchar_t programData[MAX_PATH];
  ASSERT_EQ(
      SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, programData),
      S_OK);
  EXPECT_EQ(defaults.dataFolder, std::wstring(programData) + L"\\TaveloraNativo");

  const std::wstring test = L"C:\\TaveloraNativo\\pruebas-etapa8\\TaveloraNativoUacPrueba-abcdef12";
  const InstallerPaths paths = ResolveInstallerPaths(test);
  EXPECT_TRUE(paths.isTest);
  EXPECT_EQ(paths.installFolder, test);
  EXPECT_EQ(paths.agentCopy, test + L"\\agente\\TaveloraAgente.exe");
  EXPECT_EQ(paths.dataFolder, test + L"\\datos8");
  // The prefix is compared exactly: another letter case is not a test installation.
  EXPECT_FALSE(ResolveInstallerPaths(L"C:\\x\\taveloranativouacprueba-abcdef12").isTest);
}

TEST(ResolveInstallerPaths, ChecksTheServiceFolderAsGiven) {
  EXPECT_EQ(MessageOf([] { (void)ResolveInstallerPaths(L"servicio"); }),
            "Se exige una ruta local absoluta.");
  pruebas::CarpetaTemporal carpeta;
  pruebas::CarpetaTemporal destino;
  pruebas::PlantarEnlaceCarpeta(carpeta / L"enlace", destino.ruta());
  EXPECT_EQ(MessageOf([&] { (void)ResolveInstallerPaths(carpeta / L"enlace\\servicio"); }),
            "La ruta tiene una redireccion.");
}

TEST(OwnExecutablePath, IsTheRunningProgram) {
  const std::wstring path = OwnExecutablePath();
  EXPECT_TRUE(path.ends_with(L"\\pruebas_instalador.exe"));
  auto lleno = INTERCEPTA(GetModuleFileNameW, [](HMODULE, LPWSTR buffer, DWORD size) -> DWORD {
    wmemset(buffer, L'a', size);
    return size;
  });
  EXPECT_EQ(MessageOf([] { (void)OwnExecutablePath(); }), "Ruta del ejecutable no valida.");
}

}  // namespace
}  // namespace tavelora
