// Recognising the Electron edition's pieces, closing its processes and retiring its per-account
// installation, with every shell folder a test's own. What needs the real service and task
// names runs in a prefix of its own (prefijo_propio_test.cpp).

#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include <string>
#include <vector>

#include "base/manejadores.h"
#include "base/path_rules.h"
#include "electron/account_retirement.h"
#include "electron/electron_edition.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/procesos.h"
#include "pruebas/electron/apoyo_electron.h"
#include "pruebas/electron/enlace_con_modelo.h"
#include "pruebas/escritorio/apoyo_escritorio.h"
#include "sustitutos/electron/huella.h"

namespace tavelora {
namespace {

using pruebas::CarpetasDelShell;
using pruebas::CarpetaTemporal;
using pruebas::Existe;
using pruebas::LeerArchivo;
namespace huella = sustitutos::electron;

std::wstring Sustituto() {
  return pruebas::CarpetaDeLasPruebas() + L"\\TaveloraElectronSustituto.exe";
}

class ConCom : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  }
  void TearDown() override { CoUninitialize(); }
};

TEST(BelongsToElectron, FoldsCaseAndSlashesAndKnowsEveryAccountsInstallation) {
  const std::wstring carpeta = L"C:\\Program Files\\Tavelora";
  struct Caso {
    const wchar_t* ruta;
    bool suya;
  };
  const Caso casos[] = {
      {L"C:\\Program Files\\Tavelora\\Tavelora.exe", true},
      {L"\"C:\\PROGRAM FILES\\TAVELORA\\resources\\uac\\TaveloraUac.exe\" --servicio", true},
      {L"c:/program files/tavelora/Tavelora.exe", true},
      {L"\"C:\\Program Files\\Tavelora\\Tavelora.exe", true},  // no closing quote
      {L"C:\\Program Files\\Tavelora Copias\\copias.exe", false},
      {L"C:\\Program Files\\Tavelora", false},
      {L"C:\\Program Files\\TaveloraNativo\\agente\\TaveloraAgente.exe", false},
      {L"C:\\Users\\ana\\AppData\\Local\\Tavelora\\Tavelora.exe", true},
      {L"D:\\perfiles\\luis\\APPDATA/LOCAL/TAVELORA/app-1.8.3/Tavelora.exe", true},
      {L"C:\\Users\\ana\\AppData\\Local\\TaveloraNativo\\x.exe", false},
      {L"C:\\Users\\ana\\AppData\\Roaming\\Tavelora\\Tavelora.exe", false},
      {L"\"C:\\Otro\\x.exe\" C:\\Program Files\\Tavelora\\Tavelora.exe", false},
      {L"", false},
  };
  for (const Caso& c : casos)
    EXPECT_EQ(BelongsToElectron(c.ruta, carpeta), c.suya)
        << std::string(c.ruta, c.ruta + wcslen(c.ruta));
  // Without a folder only the per-account rule is left.
  EXPECT_FALSE(BelongsToElectron(L"C:\\Program Files\\Tavelora\\Tavelora.exe", L""));
  EXPECT_TRUE(BelongsToElectron(L"C:\\Users\\a\\AppData\\Local\\Tavelora\\T.exe", L""));
}

TEST(ExpandEnvironment, ExpandsOrGivesTheTextBack) {
  EXPECT_EQ(ExpandEnvironment(L"%ProgramFiles%\\Tavelora"), L"C:\\Program Files\\Tavelora");
  EXPECT_EQ(ExpandEnvironment(L"%NO_EXISTE_ESTO%\\x"), L"%NO_EXISTE_ESTO%\\x");
  auto falla = INTERCEPTA(ExpandEnvironmentStringsW, [](LPCWSTR, LPWSTR, DWORD) -> DWORD {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  });
  EXPECT_EQ(ExpandEnvironment(L"%ProgramFiles%"), L"%ProgramFiles%");
}

TEST(ElectronProgramFolder, ProgramFilesOrItsUsualPlace) {
  CarpetasDelShell shell({{CSIDL_PROGRAM_FILES, L"D:\\Programas"}});
  EXPECT_EQ(ElectronProgramFolder(), L"D:\\Programas\\Tavelora");
  CarpetasDelShell::Quitar(CSIDL_PROGRAM_FILES);
  EXPECT_EQ(ElectronProgramFolder(), L"C:\\Program Files\\Tavelora");
}

// The shared prefix has no "TaveloraUac" service, so only the folders answer here.
TEST(ElectronPresent, FindsTheProgramFolderOrThisAccountsProgram) {
  CarpetaTemporal raiz;
  CarpetasDelShell shell(
      {{CSIDL_PROGRAM_FILES, raiz / L"Programas"}, {CSIDL_LOCAL_APPDATA, raiz / L"Local"}});
  EXPECT_FALSE(ElectronPresent());

  SHCreateDirectoryExW(nullptr, (raiz / L"Programas\\Tavelora").c_str(), nullptr);
  EXPECT_TRUE(ElectronPresent());
  RemoveDirectoryW((raiz / L"Programas\\Tavelora").c_str());
  EXPECT_FALSE(ElectronPresent());

  // The per-account folder alone is not enough: its program must be there.
  SHCreateDirectoryExW(nullptr, (raiz / L"Local\\Tavelora").c_str(), nullptr);
  EXPECT_FALSE(ElectronPresent());
  pruebas::EscribirArchivo(raiz / L"Local\\Tavelora\\Tavelora.exe", "MZ");
  EXPECT_TRUE(ElectronPresent());
  CarpetasDelShell::Quitar(CSIDL_LOCAL_APPDATA);
  EXPECT_FALSE(ElectronPresent());

  // Installed only for the installation's account: found in that account's profile, whatever
  // the running token's folders are.
  InstallationAccount cuenta;
  cuenta.sid = L"S-1-5-21-0-0-0-4242";
  cuenta.profileFolder = raiz / L"Perfil";
  EXPECT_FALSE(ElectronPresent(cuenta));
  SHCreateDirectoryExW(nullptr, (raiz / L"Perfil\\AppData\\Local\\Tavelora").c_str(), nullptr);
  pruebas::EscribirArchivo(raiz / L"Perfil\\AppData\\Local\\Tavelora\\Tavelora.exe", "MZ");
  EXPECT_TRUE(ElectronPresent(cuenta));
  EXPECT_FALSE(ElectronPresent());
}

TEST(CloseElectronProcesses, ClosesTheFoldersAndEveryAccountsProgramsOnly) {
  CarpetaTemporal raiz;
  const std::wstring carpeta = raiz / L"Tavelora";
  const std::vector<std::wstring> suyos = {carpeta + L"\\Tavelora.exe",
                                           carpeta + L"\\resources\\uac\\TaveloraUac.exe",
                                           raiz / L"Users\\ana\\AppData\\Local\\Tavelora\\T.exe"};
  const std::wstring ajeno = raiz / L"Tavelora Copias\\copias.exe";
  for (const std::wstring& programa : suyos) huella::CopiarPrograma(Sustituto(), programa);
  huella::CopiarPrograma(Sustituto(), ajeno);
  std::vector<PROCESS_INFORMATION> procesos;
  for (const std::wstring& programa : suyos) procesos.push_back(huella::IniciarProceso(programa));
  const PROCESS_INFORMATION otro = huella::IniciarProceso(ajeno);

  EXPECT_EQ(CloseElectronProcesses(carpeta), 3);
  for (const PROCESS_INFORMATION& p : procesos) {
    EXPECT_EQ(WaitForSingleObject(p.hProcess, 0), WAIT_OBJECT_0);
    CloseHandle(p.hProcess);
  }
  EXPECT_EQ(WaitForSingleObject(otro.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(CloseElectronProcesses(carpeta), 0);
  TerminateProcess(otro.hProcess, 0);
  WaitForSingleObject(otro.hProcess, 5000);
  CloseHandle(otro.hProcess);
}

struct LeidoAcceso {
  std::wstring destino, argumentos, carpeta, descripcion, icono;
  int indice = -1;
};

LeidoAcceso LeerAcceso(const std::wstring& lnk) {
  LeidoAcceso leido;
  Microsoft::WRL::ComPtr<IShellLinkW> enlace;
  Microsoft::WRL::ComPtr<IPersistFile> archivo;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(enlace.GetAddressOf()))) ||
      FAILED(enlace.As(&archivo)) || FAILED(archivo->Load(lnk.c_str(), STGM_READ)))
    return leido;
  wchar_t texto[1040] = {};
  enlace->GetPath(texto, 1040, nullptr, SLGP_RAWPATH);
  leido.destino = texto;
  texto[0] = L'\0';
  enlace->GetArguments(texto, 1040);
  leido.argumentos = texto;
  texto[0] = L'\0';
  enlace->GetWorkingDirectory(texto, 1040);
  leido.carpeta = texto;
  texto[0] = L'\0';
  enlace->GetDescription(texto, 1040);
  leido.descripcion = texto;
  texto[0] = L'\0';
  enlace->GetIconLocation(texto, 1040, &leido.indice);
  leido.icono = texto;
  return leido;
}

using Accesos = ConCom;

TEST_F(Accesos, ReadShortcutTargetExpandsTheStoredPath) {
  CarpetaTemporal raiz;
  huella::CrearAcceso(raiz / L"a.lnk", L"C:\\x.exe", L"", L"");
  SetEnvironmentVariableW(L"TAVELORA_PRUEBA_CARPETA", L"D:\\Programas");
  pruebas::EnlacesConModelo enlaces;
  pruebas::EnlaceConModelo::crudas()[raiz / L"a.lnk"] = L"%TAVELORA_PRUEBA_CARPETA%\\Tavelora.exe";
  EXPECT_EQ(ReadShortcutTarget(raiz / L"a.lnk"), L"D:\\Programas\\Tavelora.exe");
  SetEnvironmentVariableW(L"TAVELORA_PRUEBA_CARPETA", nullptr);
  pruebas::EscribirArchivo(raiz / L"roto.lnk", "no es un acceso");
  EXPECT_EQ(ReadShortcutTarget(raiz / L"roto.lnk"), L"");
  EXPECT_EQ(ReadShortcutTarget(raiz / L"falta.lnk"), L"");
}

TEST_F(Accesos, RetargetShortcutKeepsTheOtherFields) {
  CarpetaTemporal raiz;
  const std::wstring lnk = raiz / L"Tavelora.lnk";
  huella::CrearAcceso(lnk, L"C:\\Program Files\\Tavelora\\Tavelora.exe", L"--oculto",
                      L"Mi soporte");
  const std::wstring agente = L"C:\\Program Files\\TaveloraNativo\\agente\\TaveloraAgente.exe";
  pruebas::EnlacesConModelo modelo;
  EXPECT_TRUE(RetargetShortcut(lnk, agente));
  const LeidoAcceso leido = LeerAcceso(lnk);
  EXPECT_EQ(leido.destino, agente);
  EXPECT_EQ(leido.argumentos, L"");
  EXPECT_EQ(leido.carpeta, L"C:\\Program Files\\TaveloraNativo\\agente");
  EXPECT_EQ(leido.icono, agente);
  EXPECT_EQ(leido.indice, 0);
  EXPECT_EQ(leido.descripcion, L"Mi soporte");
  EXPECT_EQ(pruebas::EnlaceConModelo::guardados()[lnk], L"Tavelora.App");

  EXPECT_FALSE(RetargetShortcut(raiz / L"falta.lnk", agente));
  pruebas::EscribirArchivo(raiz / L"roto.lnk", "no es un acceso");
  EXPECT_FALSE(RetargetShortcut(raiz / L"roto.lnk", agente));
  EXPECT_EQ(LeerArchivo(raiz / L"roto.lnk"), "no es un acceso");
}

// The running account's folders, all below a test root; the per-account Uninstall entry (a
// fixed key of the account) is covered in a prefix of its own.
class CuentaPropia : public ConCom {
 protected:
  void SetUp() override {
    ConCom::SetUp();
    shell_ = std::make_unique<CarpetasDelShell>(
        std::map<int, std::wstring>{{CSIDL_PROGRAM_FILES, raiz_ / L"Programas"},
                                    {CSIDL_LOCAL_APPDATA, raiz_ / L"Users\\ana\\AppData\\Local"},
                                    {CSIDL_APPDATA, raiz_ / L"Users\\ana\\AppData\\Roaming"},
                                    {CSIDL_PROGRAMS, raiz_ / L"Users\\ana\\Menu"},
                                    {CSIDL_DESKTOPDIRECTORY, raiz_ / L"Users\\ana\\Escritorio"},
                                    {CSIDL_COMMON_DESKTOPDIRECTORY, raiz_ / L"Users\\Public"}});
    perfil_ = std::make_unique<pruebas::PerfilPropio>(raiz_ / L"Users\\ana");
    colmena_ = std::make_unique<pruebas::ColmenaDeLaCuenta>();
    avisos().clear();
  }
  void TearDown() override {
    colmena_.reset();
    perfil_.reset();
    shell_.reset();
    ConCom::TearDown();
  }

  [[nodiscard]] std::wstring programa() const {
    return raiz_ / L"Programas\\Tavelora\\Tavelora.exe";
  }
  [[nodiscard]] std::wstring local() const {
    return raiz_ / L"Users\\ana\\AppData\\Local\\Tavelora";
  }
  [[nodiscard]] std::wstring menu() const { return raiz_ / L"Users\\ana\\Menu\\Tavelora.lnk"; }
  [[nodiscard]] std::wstring escritorio() const {
    return raiz_ / L"Users\\ana\\Escritorio\\Tavelora.lnk";
  }
  [[nodiscard]] std::wstring publico() const { return raiz_ / L"Users\\Public\\Tavelora.lnk"; }
  [[nodiscard]] std::wstring anclados() const {
    return raiz_ /
           L"Users\\ana\\AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick Launch\\"
           L"User Pinned\\TaskBar";
  }

  // The installation account "ana", whose profile the machine records (or not) as PerfilPropio
  // says and whose hive names its folders as CarpetasDelShell gives them.
  std::vector<std::string> Retirar(const std::wstring& agente) {
    InstallationAccount cuenta;
    cuenta.sid = L"S-1-5-21-0-0-0-4242";
    cuenta.name = L"ana";
    const std::wstring perfil = StoredProfileFolder(
        HKEY_LOCAL_MACHINE,
        L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + cuenta.sid);
    if (!perfil.empty()) cuenta.profileFolder = NormalizeLocalPath(perfil);
    std::vector<std::string> lineas;
    RetireElectronForThisAccount(agente, cuenta,
                                 [&](const std::string& linea) { lineas.push_back(linea); });
    return lineas;
  }

  struct Aviso {
    LONG suceso;
    UINT banderas;
    std::wstring ruta;
  };
  static std::vector<Aviso>& avisos() {
    static std::vector<Aviso> lista;
    return lista;
  }

  CarpetaTemporal raiz_;
  const std::wstring agente_ = L"C:\\Program Files\\TaveloraNativo\\agente\\TaveloraAgente.exe";
  std::unique_ptr<CarpetasDelShell> shell_;
  std::unique_ptr<pruebas::PerfilPropio> perfil_;
  std::unique_ptr<pruebas::ColmenaDeLaCuenta> colmena_;
  pruebas::Intercepta<decltype(SHChangeNotify)> aviso_{
      "SHChangeNotify", [](LONG suceso, UINT banderas, LPCVOID uno, LPCVOID) {
        avisos().push_back({suceso, banderas,
                            (banderas & SHCNF_TYPE) == SHCNF_PATHW && uno != nullptr
                                ? static_cast<const wchar_t*>(uno)
                                : L""});
      }};
};

TEST_F(CuentaPropia, RemovesTheAccountsProgramAndStartMenuAndRedirectsTheRest) {
  pruebas::EnlacesConModelo modelo;
  huella::CopiarPrograma(Sustituto(), local() + L"\\Tavelora.exe");
  const PROCESS_INFORMATION enMarcha = huella::IniciarProceso(local() + L"\\Tavelora.exe");
  huella::CrearAcceso(menu(), local() + L"\\Tavelora.exe", L"", L"Tavelora");
  huella::CrearAcceso(escritorio(), programa(), L"", L"Tavelora");
  // Installed for the whole machine, its shortcut on the public desktop.
  huella::CrearAcceso(publico(), programa(), L"", L"Tavelora");
  // Stored with an environment reference, recognised once expanded.
  huella::CrearAcceso(anclados() + L"\\Tavelora.lnk", raiz_ / L"x.exe", L"", L"Tavelora");
  SetEnvironmentVariableW(L"TAVELORA_PRUEBA_CARPETA", (raiz_ / L"Programas").c_str());
  pruebas::EnlaceConModelo::crudas()[anclados() + L"\\Tavelora.lnk"] =
      L"%TAVELORA_PRUEBA_CARPETA%\\Tavelora\\Tavelora.exe";
  const std::wstring mayusculas = raiz_ / L"PROGRAMAS/TAVELORA/TAVELORA.EXE";
  huella::CrearAcceso(anclados() + L"\\Soporte.lnk", mayusculas, L"--x", L"Soporte");
  huella::CrearAcceso(anclados() + L"\\Copias.lnk", raiz_ / L"Programas\\Tavelora Copias\\c.exe",
                      L"", L"Copias");
  const std::string copias = LeerArchivo(anclados() + L"\\Copias.lnk");

  EXPECT_EQ(Retirar(agente_),
            (std::vector<std::string>{
                "electron: 1 proceso(s) de esta cuenta cerrado(s)",
                "electron: app de esta cuenta quitada",
                "electron: acceso del menú Inicio de esta cuenta quitado (queda el del nativo)",
                "electron: 4 acceso(s) anclado(s) o del escritorio abren ahora el nativo"}));
  EXPECT_EQ(WaitForSingleObject(enMarcha.hProcess, 0), WAIT_OBJECT_0);
  CloseHandle(enMarcha.hProcess);
  EXPECT_FALSE(Existe(local()));
  EXPECT_FALSE(Existe(menu()));
  pruebas::EnlaceConModelo::crudas().clear();  // read back what the file holds now
  for (const std::wstring& lnk :
       {escritorio(), publico(), anclados() + L"\\Tavelora.lnk", anclados() + L"\\Soporte.lnk"}) {
    EXPECT_EQ(LeerAcceso(lnk).destino, agente_);
    EXPECT_EQ(pruebas::EnlaceConModelo::guardados()[lnk], L"Tavelora.App");
  }
  EXPECT_EQ(LeerArchivo(anclados() + L"\\Copias.lnk"), copias);

  SetEnvironmentVariableW(L"TAVELORA_PRUEBA_CARPETA", nullptr);
  ASSERT_EQ(avisos().size(), 5u);
  EXPECT_EQ(avisos()[0].suceso, SHCNE_UPDATEITEM);
  EXPECT_EQ(avisos()[0].ruta, escritorio());
  EXPECT_EQ(avisos()[1].ruta, publico());
  EXPECT_EQ(avisos()[4].suceso, SHCNE_ASSOCCHANGED);
  EXPECT_EQ(avisos()[4].banderas, static_cast<UINT>(SHCNF_IDLIST));
}

// The account's own settings point its folders outside its profile (at the system's task folder,
// say): nothing there is deleted or rewritten. Nor is anything when the machine records no
// profile for the account.
TEST_F(CuentaPropia, ActsOnlyInsideTheProfileTheMachineRecords) {
  const std::wstring tareas = raiz_ / L"Tareas\\Tavelora";
  huella::CopiarPrograma(Sustituto(), tareas + L"\\Tavelora.exe");
  pruebas::EscribirArchivo(tareas + L"\\NativoTarea", "otra tarea");
  CarpetasDelShell::Poner(CSIDL_LOCAL_APPDATA, raiz_ / L"Tareas");
  CarpetasDelShell::Poner(CSIDL_PROGRAMS, raiz_ / L"Fuera\\Menu");
  CarpetasDelShell::Poner(CSIDL_DESKTOPDIRECTORY, raiz_ / L"Fuera\\Escritorio");
  const std::wstring menuFuera = raiz_ / L"Fuera\\Menu\\Tavelora.lnk";
  const std::wstring escritorioFuera = raiz_ / L"Fuera\\Escritorio\\Tavelora.lnk";
  huella::CrearAcceso(menuFuera, programa(), L"", L"Tavelora");
  huella::CrearAcceso(escritorioFuera, programa(), L"", L"Tavelora");
  // Inside the profile but the profile itself named through ".." tricks nothing either.
  CarpetasDelShell::Poner(CSIDL_APPDATA, raiz_ / L"Users\\ana\\..\\..\\Fuera");
  huella::CrearAcceso(raiz_ /
                          L"Fuera\\Microsoft\\Internet Explorer\\Quick Launch\\User Pinned\\"
                          L"TaskBar\\Tavelora.lnk",
                      programa(), L"", L"Tavelora");
  const std::vector<std::wstring> fuera = pruebas::ContenidoArbol(raiz_ / L"Fuera");

  EXPECT_TRUE(Retirar(agente_).empty());
  EXPECT_EQ(LeerArchivo(tareas + L"\\NativoTarea"), "otra tarea");
  EXPECT_TRUE(Existe(tareas + L"\\Tavelora.exe"));
  EXPECT_EQ(pruebas::ContenidoArbol(raiz_ / L"Fuera"), fuera);

  // Folders inside the account's profile, but no profile recorded for the account.
  huella::CrearAcceso(menu(), programa(), L"", L"Tavelora");
  CarpetasDelShell::Poner(CSIDL_PROGRAMS, raiz_ / L"Users\\ana\\Menu");
  pruebas::PerfilPropio::Poner(std::nullopt);
  EXPECT_TRUE(Retirar(agente_).empty());
  EXPECT_TRUE(Existe(menu()));
}

TEST_F(CuentaPropia, LeavesWhatIsNotTheElectronEditions) {
  // Installed per machine only: nothing per account, a desktop shortcut that already opens the
  // native agent, and a Start-menu shortcut of the same name that starts another program.
  huella::CrearAcceso(escritorio(), agente_, L"", L"Tavelora");
  huella::CrearAcceso(menu(), raiz_ / L"Otro\\Tavelora.exe", L"", L"Tavelora");
  huella::CrearAcceso(publico(), raiz_ / L"Otro\\Tavelora.exe", L"", L"Tavelora");
  const std::string escritorioAntes = LeerArchivo(escritorio());
  const std::string publicoAntes = LeerArchivo(publico());
  EXPECT_TRUE(Retirar(agente_).empty());
  EXPECT_EQ(LeerArchivo(escritorio()), escritorioAntes);
  EXPECT_EQ(LeerArchivo(publico()), publicoAntes);
  EXPECT_TRUE(Existe(menu()));
  EXPECT_TRUE(avisos().empty());

  // Without the native agent's path nothing is redirected.
  huella::CrearAcceso(escritorio(), programa(), L"", L"Tavelora");
  EXPECT_TRUE(Retirar(L"").empty());
  EXPECT_EQ(LeerAcceso(escritorio()).destino, programa());
}

// Postponing is recorded, never handed to the shared prefix.
class AplazadosRetenidos {
 public:
  static inline std::vector<std::wstring> aplazados;
  AplazadosRetenidos() {
    aplazados.clear();
    moverOriginal = mover_.original();
  }

 private:
  static inline decltype(&MoveFileExW) moverOriginal = nullptr;
  static BOOL WINAPI Mover(LPCWSTR origen, LPCWSTR destino, DWORD banderas) {
    if ((banderas & MOVEFILE_DELAY_UNTIL_REBOOT) == 0)
      return moverOriginal(origen, destino, banderas);
    aplazados.push_back(origen);
    return TRUE;
  }
  pruebas::Intercepta<decltype(MoveFileExW)> mover_{"MoveFileExW", &Mover};
};

// The account's folder is writable by its user: a deletion postponed to the next restart would be
// carried out by path as SYSTEM, through whatever link the user put there by then. A program in
// use (open without delete sharing, as a running program is) is reported instead, and the
// shortcuts are still dealt with.
TEST_F(CuentaPropia, AProgramInUseIsReportedNeverPostponed) {
  pruebas::Plantar(local(), {{L"Tavelora.exe", "MZ"}, {L"resources\\app.asar", "asar"}});
  huella::CrearAcceso(escritorio(), programa(), L"", L"Tavelora");
  AplazadosRetenidos retenidos;
  const UniqueHandle enUso(CreateFileW((local() + L"\\Tavelora.exe").c_str(), GENERIC_READ,
                                       FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(enUso);
  EXPECT_EQ(Retirar(agente_),
            (std::vector<std::string>{
                "electron: app de esta cuenta: 2 elemento(s) no se pudieron borrar",
                "electron: 1 acceso(s) anclado(s) o del escritorio abren ahora el nativo"}));
  EXPECT_TRUE(AplazadosRetenidos::aplazados.empty());
  EXPECT_TRUE(pruebas::Existe(local() + L"\\Tavelora.exe"));
  EXPECT_FALSE(pruebas::Existe(local() + L"\\resources"));
}

// The user can swap a folder of the installation for a link while the deletion runs: whatever
// the link points at is never entered, and the rest of the folder goes.
TEST_F(CuentaPropia, ALinkInTheAccountsFolderIsNeverFollowed) {
  CarpetaTemporal fuera;
  pruebas::Plantar(fuera.ruta(), {{L"canario.txt", "sigue"}, {L"resources\\app.asar", "ajeno"}});
  const std::vector<std::wstring> antes = pruebas::ContenidoArbol(fuera.ruta());
  pruebas::Plantar(local(), {{L"Tavelora.exe", "MZ"}});
  pruebas::PlantarEnlaceCarpeta(local() + L"\\resources", fuera.ruta());
  const std::vector<std::string> lineas = Retirar(agente_);
  ASSERT_FALSE(lineas.empty());
  EXPECT_EQ(lineas[0].rfind("electron: app de esta cuenta: ", 0), 0u) << lineas[0];
  EXPECT_NE(lineas[0].find(" no se pudieron borrar"), std::string::npos) << lineas[0];
  EXPECT_EQ(pruebas::ContenidoArbol(fuera.ruta()), antes);
  EXPECT_FALSE(pruebas::Existe(local() + L"\\Tavelora.exe"));
}

}  // namespace
}  // namespace tavelora
