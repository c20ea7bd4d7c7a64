// The Electron edition's pause, give-back and removal with its real names: service "TaveloraUac",
// tasks in "\Tavelora" (through the Task Scheduler stand-in), Program Files, the account's own
// folders and Uninstall entry. These run only in a throw-away prefix of their own
// (herramientas/wine/en-prefijo-propio.sh sets TAVELORA_PREFIJO_PROPIO); anywhere else they are
// skipped, so that the shared prefix never holds these names.

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"
#include "electron/account_retirement.h"
#include "electron/electron_edition.h"
#include "electron/pause_record.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/procesos.h"
#include "pruebas/apoyo/reloj_virtual.h"
#include "pruebas/electron/enlace_con_modelo.h"
#include "sustitutos/electron/huella.h"

namespace tavelora {
namespace {

using pruebas::Existe;
using pruebas::LeerArchivo;
namespace huella = sustitutos::electron;
using Lineas = std::vector<std::string>;

constexpr wchar_t kNativo[] = L"TaveloraNativoUac";
// The name the native deployment gives it while the Electron service exists.
constexpr wchar_t kVisibleNativo[] = L"Tavelora nativo (aviso de permisos)";
const std::vector<std::wstring> kTareas = {L"Inicio automatico - ana", L"Actualizar Tavelora",
                                           L"Aviso y arranque", L"Limpieza antigua",
                                           L"Copias de seguridad"};

std::wstring Sustituto() {
  return pruebas::CarpetaDeLasPruebas() + L"\\TaveloraElectronSustituto.exe";
}

std::wstring DestinoDe(const std::wstring& lnk) {
  Microsoft::WRL::ComPtr<IShellLinkW> enlace;
  Microsoft::WRL::ComPtr<IPersistFile> archivo;
  wchar_t texto[1040] = {};
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_PPV_ARGS(enlace.GetAddressOf()))) &&
      SUCCEEDED(enlace.As(&archivo)) && SUCCEEDED(archivo->Load(lnk.c_str(), STGM_READ)))
    enlace->GetPath(texto, 1040, nullptr, SLGP_RAWPATH);
  return texto;
}

bool Esperar(const auto& condicion) {
  for (int i = 0; i < 100; ++i) {
    if (condicion()) return true;
    Sleep(50);
  }
  return condicion();
}

void TerminarProcesosDe(const std::wstring& programa) {
  for (DWORD id : huella::ProcesosDe(programa)) {
    HANDLE proceso = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (proceso == nullptr) continue;
    TerminateProcess(proceso, 0);
    WaitForSingleObject(proceso, 5000);
    CloseHandle(proceso);
  }
}

// The folder's security as GetSecurityInfo reports it, from an SDDL string: Wine makes up what it
// reads back, so the protection a test needs is given here.
class SeguridadFingida {
 public:
  explicit SeguridadFingida(const wchar_t* sddl) { sddl_ = sddl; }

 private:
  static inline std::wstring sddl_;
  static DWORD WINAPI Leer(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID* dueno, PSID*,
                           PACL* dacl, PACL*, PSECURITY_DESCRIPTOR* descriptor) {
    PSECURITY_DESCRIPTOR leido = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl_.c_str(), SDDL_REVISION_1,
                                                              &leido, nullptr))
      return GetLastError();
    BOOL presente = FALSE;
    BOOL porDefecto = FALSE;
    if (dueno != nullptr) GetSecurityDescriptorOwner(leido, dueno, &porDefecto);
    if (dacl != nullptr) {
      GetSecurityDescriptorDacl(leido, &presente, dacl, &porDefecto);
      if (!presente) *dacl = nullptr;
    }
    *descriptor = leido;
    return ERROR_SUCCESS;
  }
  pruebas::Intercepta<decltype(GetSecurityInfo)> leer_{"GetSecurityInfo", &Leer};
};

// What is postponed to the next restart is recorded here, never handed to Wine.
class Aplazados {
 public:
  static inline std::vector<std::wstring> rutas;
  Aplazados() {
    rutas.clear();
    original_ = mover_.original();
  }

 private:
  static inline decltype(&MoveFileExW) original_ = nullptr;
  static BOOL WINAPI Mover(LPCWSTR origen, LPCWSTR destino, DWORD banderas) {
    if ((banderas & MOVEFILE_DELAY_UNTIL_REBOOT) == 0) return original_(origen, destino, banderas);
    rutas.push_back(origen);
    return TRUE;
  }
  pruebas::Intercepta<decltype(MoveFileExW)> mover_{"MoveFileExW", &Mover};
};

class PrefijoPropio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TAVELORA_PREFIJO_PROPIO") == nullptr)
      GTEST_SKIP() << "solo en un prefijo propio (herramientas/wine/en-prefijo-propio.sh)";
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    iniciado_ = true;
    carpeta_ = huella::CarpetaProgramas();
    programa_ = carpeta_ + L"\\Tavelora.exe";
    servicio_ = carpeta_ + L"\\resources\\uac\\TaveloraUac.exe";
    cuenta_ = huella::Carpeta(CSIDL_LOCAL_APPDATA) + L"\\Tavelora\\Tavelora.exe";
    ajeno_ = huella::Carpeta(CSIDL_PROGRAM_FILES) + L"\\Tavelora Copias\\copias.exe";
    nativo_ = huella::Carpeta(CSIDL_PROGRAM_FILES) + L"\\TaveloraNativo\\servicio\\aviso.exe";
    escritorio_ = huella::Carpeta(CSIDL_DESKTOPDIRECTORY) + L"\\Tavelora.lnk";
    menu_ = huella::Carpeta(CSIDL_PROGRAMS) + L"\\Tavelora.lnk";
    anclados_ = huella::Carpeta(CSIDL_APPDATA) +
                L"\\Microsoft\\Internet Explorer\\Quick Launch\\User Pinned\\TaskBar";
    ASSERT_FALSE(ElectronPresent()) << "el prefijo no está limpio";
  }

  void TearDown() override {
    if (!iniciado_) return;
    huella::QuitarServicio(huella::kServicio);
    huella::QuitarServicio(kNativo);
    for (const std::wstring& tarea : kTareas) huella::QuitarTarea(tarea);
    for (const std::wstring& programa : {programa_, servicio_, cuenta_, ajeno_, nativo_})
      TerminarProcesosDe(programa);
    for (const std::wstring& carpeta :
         {carpeta_, cuenta_.substr(0, cuenta_.rfind(L'\\')), ajeno_.substr(0, ajeno_.rfind(L'\\')),
          nativo_.substr(0, nativo_.rfind(L'\\'))})
      pruebas::BorrarArbol(carpeta);
    for (const std::wstring& lnk :
         {escritorio_, menu_, anclados_ + L"\\Tavelora.lnk", anclados_ + L"\\Copias.lnk"})
      DeleteFileW(lnk.c_str());
    RegDeleteTreeW(HKEY_CURRENT_USER,
                   L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tavelora");
    CoUninitialize();
  }

  // The whole footprint, as the edition leaves it: its service running, five tasks (one hidden,
  // one with its program among other actions, one already disabled, one of another program in a
  // look-alike folder), its processes, the account's installation and shortcuts.
  void ColocarTodo() {
    for (const std::wstring& p : {programa_, servicio_, cuenta_, ajeno_, nativo_})
      huella::CopiarPrograma(Sustituto(), p);
    huella::CrearServicio(huella::kServicio, servicio_, SERVICE_AUTO_START);
    huella::IniciarServicio(huella::kServicio);
    huella::RegistrarTarea(kTareas[0], {{programa_, L"--oculto", L""}}, false, true);
    huella::RegistrarTarea(kTareas[1], {{L"%ProgramFiles%\\Tavelora\\Tavelora.exe", L"", L""}},
                           true, true);
    huella::RegistrarTarea(kTareas[2], {{L"", L"", L"Tavelora se inicia"}, {cuenta_, L"", L""}},
                           false, true);
    huella::RegistrarTarea(kTareas[3], {{programa_, L"--limpiar", L""}}, false, false);
    huella::RegistrarTarea(kTareas[4], {{ajeno_, L"", L""}}, false, true);
    for (const std::wstring& p : {programa_, cuenta_, ajeno_})
      CloseHandle(huella::IniciarProceso(p).hProcess);
    huella::CrearEntradaCuenta(L"\"%LOCALAPPDATA%\\Tavelora\\Tavelora.exe\" --desinstalar");
    huella::CrearAcceso(escritorio_, programa_, L"", L"Tavelora");
    huella::CrearAcceso(menu_, cuenta_, L"", L"Tavelora");
    huella::CrearAcceso(anclados_ + L"\\Tavelora.lnk", cuenta_, L"", L"Tavelora");
    huella::CrearAcceso(anclados_ + L"\\Copias.lnk", ajeno_, L"", L"Copias");
  }

  std::vector<std::wstring> Habilitadas() {
    std::vector<std::wstring> nombres;
    for (const std::wstring& tarea : kTareas)
      if (huella::LeerTarea(tarea).habilitada) nombres.push_back(tarea);
    return nombres;
  }

  ProgressSink Sink() {
    lineas_.clear();
    return [this](const std::string& linea) { lineas_.push_back(linea); };
  }

  bool iniciado_ = false;
  std::wstring carpeta_, programa_, servicio_, cuenta_, ajeno_, nativo_;
  std::wstring escritorio_, menu_, anclados_;
  const std::wstring agente_ = L"C:\\Program Files\\TaveloraNativo\\agente\\TaveloraAgente.exe";
  Lineas lineas_;
};

// A sink that fails half-way through the pause (a log that cannot be written) stops it there,
// yet what it had changed is already in the record, and the give-back undoes it.
TEST_F(PrefijoPropio, PauseThatStopsHalfWayIsGivenBackAll) {
  struct Caso {
    const char* linea;  // the line whose sending throws
    std::size_t tareas;
  } casos[] = {{"electron: servicio parado y desactivado", 0},
               {"electron: 3 tarea(s) desactivada(s)", 3}};
  ColocarTodo();
  for (const Caso& caso : casos) {
    ElectronPause pausa;
    const std::string corte = caso.linea;
    EXPECT_THROW(PauseElectron(pausa,
                               [&corte](const std::string& linea) {
                                 if (linea == corte) throw std::runtime_error("registro lleno");
                               }),
                 std::runtime_error)
        << caso.linea;
    EXPECT_TRUE(pausa.serviceFound);
    EXPECT_EQ(pausa.startType, static_cast<std::uint32_t>(SERVICE_AUTO_START));
    EXPECT_TRUE(pausa.wasRunning);
    EXPECT_EQ(pausa.disabledTasks.size(), caso.tareas) << caso.linea;
    EXPECT_EQ(huella::LeerServicio(huella::kServicio).inicio, static_cast<DWORD>(SERVICE_DISABLED));

    RestoreElectron(pausa, Sink());
    EXPECT_TRUE(
        Esperar([] { return huella::LeerServicio(huella::kServicio).estado == SERVICE_RUNNING; }));
    EXPECT_EQ(huella::LeerServicio(huella::kServicio).inicio,
              static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(Habilitadas(),
              (std::vector<std::wstring>{kTareas[0], kTareas[1], kTareas[2], kTareas[4]}))
        << caso.linea;
  }
}

// A pause whose run is ended without warning (no handler runs): the state from before it was
// kept on disk before each change, and the next pause adopts that record instead of taking the
// disabled state it finds for the original, so its give-back restores the edition as it was.
TEST_F(PrefijoPropio, APauseThatOutlivedItsRunIsAdoptedByTheNext) {
  ColocarTodo();
  pruebas::CarpetaTemporal datos;
  const std::wstring guardada = KeptPausePath(datos.ruta());
  std::vector<DWORD> inicioAlGuardar;  // the service's start type each time the record is kept
  {
    ElectronPause primera;
    PauseElectron(primera, Sink(), [&](const ElectronPause& pausa) {
      inicioAlGuardar.push_back(huella::LeerServicio(huella::kServicio).inicio);
      KeepPause(guardada, pausa);
    });
  }  // the run ends here; only what it kept on disk is left
  ASSERT_FALSE(inicioAlGuardar.empty());
  EXPECT_EQ(inicioAlGuardar.front(), static_cast<DWORD>(SERVICE_AUTO_START));
  ASSERT_EQ(huella::LeerServicio(huella::kServicio).inicio, static_cast<DWORD>(SERVICE_DISABLED));

  std::optional<ElectronPause> adoptada = ReadKeptPause(guardada);
  ASSERT_TRUE(adoptada.has_value());
  PauseElectron(*adoptada, Sink(), [&](const ElectronPause& pausa) { KeepPause(guardada, pausa); });
  EXPECT_EQ(adoptada->startType, static_cast<std::uint32_t>(SERVICE_AUTO_START));
  EXPECT_TRUE(adoptada->wasRunning);
  EXPECT_EQ(adoptada->disabledTasks.size(), 3u);

  EXPECT_TRUE(RestoreElectron(*adoptada, Sink()));
  EXPECT_EQ(lineas_, (Lineas{"electron: servicio devuelto como estaba",
                             "electron: devuelta: 3 tarea(s) activadas otra vez"}));
  EXPECT_TRUE(
      Esperar([] { return huella::LeerServicio(huella::kServicio).estado == SERVICE_RUNNING; }));
  EXPECT_EQ(huella::LeerServicio(huella::kServicio).inicio, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(Habilitadas(),
            (std::vector<std::wstring>{kTareas[0], kTareas[1], kTareas[2], kTareas[4]}));
  EXPECT_TRUE(ForgetKeptPause(guardada));
  EXPECT_FALSE(ReadKeptPause(guardada).has_value());
}

TEST_F(PrefijoPropio, PauseGiveBackAndRemoval) {
  ColocarTodo();
  huella::CrearServicio(kNativo, nativo_, SERVICE_DEMAND_START, false, kVisibleNativo);
  ASSERT_TRUE(ElectronPresent());

  // The pause.
  ElectronPause pausa = PauseElectron(Sink());
  EXPECT_EQ(lineas_,
            (Lineas{"electron: servicio parado y desactivado",
                    "electron: 3 tarea(s) desactivada(s)", "electron: 2 proceso(s) cerrado(s)"}));
  EXPECT_TRUE(pausa.serviceFound);
  EXPECT_EQ(pausa.startType, static_cast<std::uint32_t>(SERVICE_AUTO_START));
  EXPECT_TRUE(pausa.wasRunning);
  std::vector<std::wstring> desactivadas = pausa.disabledTasks;
  std::sort(desactivadas.begin(), desactivadas.end());
  EXPECT_EQ(desactivadas, (std::vector<std::wstring>{kTareas[1], kTareas[2], kTareas[0]}));
  EXPECT_EQ(pausa.processesClosed, 2);
  huella::EstadoServicio estado = huella::LeerServicio(huella::kServicio);
  EXPECT_EQ(estado.estado, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(estado.inicio, static_cast<DWORD>(SERVICE_DISABLED));
  EXPECT_EQ(Habilitadas(), (std::vector<std::wstring>{kTareas[4]}));
  EXPECT_TRUE(huella::ProcesosDe(programa_).empty());
  EXPECT_TRUE(huella::ProcesosDe(cuenta_).empty());
  EXPECT_EQ(huella::ProcesosDe(ajeno_).size(), 1u);

  // The give-back: start type, running state, the tasks; the autostart task runs again.
  RestoreElectron(pausa, Sink());
  EXPECT_EQ(lineas_, (Lineas{"electron: servicio devuelto como estaba",
                             "electron: devuelta: 3 tarea(s) activadas otra vez"}));
  EXPECT_TRUE(
      Esperar([] { return huella::LeerServicio(huella::kServicio).estado == SERVICE_RUNNING; }));
  EXPECT_EQ(huella::LeerServicio(huella::kServicio).inicio, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(Habilitadas(),
            (std::vector<std::wstring>{kTareas[0], kTareas[1], kTareas[2], kTareas[4]}));
  EXPECT_TRUE(Esperar([this] { return huella::ProcesosDe(programa_).size() == 1; }));
  EXPECT_TRUE(huella::ProcesosDe(cuenta_).empty());

  // Paused again, then removed for good; one more process started meanwhile.
  pausa = PauseElectron(Sink());
  EXPECT_EQ(lineas_.back(), "electron: 1 proceso(s) cerrado(s)");
  CloseHandle(huella::IniciarProceso(cuenta_).hProcess);
  const std::string copias = LeerArchivo(anclados_ + L"\\Copias.lnk");
  pruebas::EnlacesConModelo modelo;
  RemoveElectron(agente_, FindInstallationAccount(), Sink());
  EXPECT_EQ(lineas_,
            (Lineas{"electron: servicio quitado", "electron: 4 tarea(s) quitada(s)",
                    "electron: 1 proceso(s) más cerrado(s)",
                    "electron: programas quitados de C:\\Program Files\\Tavelora",
                    "electron: 0 regla(s) del cortafuegos quitada(s)",
                    "electron: app de esta cuenta quitada",
                    "electron: quitada de «Aplicaciones instaladas» de esta cuenta",
                    "electron: acceso del menú Inicio de esta cuenta quitado (queda el del nativo)",
                    "electron: 2 acceso(s) anclado(s) o del escritorio abren ahora el nativo",
                    "electron: el servicio del nativo se llama ahora «Tavelora (aviso de "
                    "permisos)»"}));
  EXPECT_FALSE(huella::LeerServicio(huella::kServicio).existe);
  EXPECT_EQ(huella::LeerServicio(kNativo).nombreVisible, L"Tavelora (aviso de permisos)");
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(huella::LeerTarea(kTareas[i]).existe);
  EXPECT_TRUE(huella::LeerTarea(kTareas[4]).habilitada);
  EXPECT_FALSE(Existe(carpeta_));
  EXPECT_FALSE(Existe(cuenta_.substr(0, cuenta_.rfind(L'\\'))));
  EXPECT_TRUE(Existe(ajeno_));
  EXPECT_EQ(huella::ProcesosDe(ajeno_).size(), 1u);
  EXPECT_TRUE(huella::ProcesosDe(cuenta_).empty());
  HKEY clave = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER,
                          L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tavelora", 0,
                          KEY_READ, &clave),
            ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(Existe(menu_));
  for (const std::wstring& lnk : {escritorio_, anclados_ + L"\\Tavelora.lnk"}) {
    EXPECT_EQ(DestinoDe(lnk), agente_);
    EXPECT_EQ(pruebas::EnlaceConModelo::guardados()[lnk], L"Tavelora.App");
  }
  EXPECT_EQ(LeerArchivo(anclados_ + L"\\Copias.lnk"), copias);
}

TEST_F(PrefijoPropio, AServiceOfThatNameRunningAnotherProgramIsNeverTouched) {
  huella::CopiarPrograma(Sustituto(), ajeno_);
  huella::CrearServicio(huella::kServicio, ajeno_, SERVICE_AUTO_START);
  huella::IniciarServicio(huella::kServicio);
  EXPECT_TRUE(ElectronPresent());  // the name alone makes the migration and pause run

  const ElectronPause pausa = PauseElectron(Sink());
  EXPECT_EQ(lineas_, (Lineas{"electron: 0 proceso(s) cerrado(s)"}));
  EXPECT_FALSE(pausa.serviceFound);
  RestoreElectron(pausa, Sink());
  EXPECT_EQ(lineas_, (Lineas{"electron: devuelta: 0 tarea(s) activadas otra vez"}));
  RemoveElectron(agente_, FindInstallationAccount(), Sink());
  EXPECT_EQ(lineas_[0], "electron: 0 tarea(s) quitada(s)");
  const huella::EstadoServicio estado = huella::LeerServicio(huella::kServicio);
  EXPECT_TRUE(estado.existe);
  EXPECT_EQ(estado.estado, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(estado.inicio, static_cast<DWORD>(SERVICE_AUTO_START));
}

TEST_F(PrefijoPropio, ReportsWhatTheServiceManagerRefuses) {
  huella::CopiarPrograma(Sustituto(), servicio_);
  huella::CopiarPrograma(Sustituto(), nativo_);
  huella::CrearServicio(huella::kServicio, servicio_, SERVICE_AUTO_START, /*noParar=*/true);
  huella::IniciarServicio(huella::kServicio);
  huella::CrearServicio(kNativo, nativo_, SERVICE_DEMAND_START, false, kVisibleNativo);
  pruebas::RelojVirtual reloj;
  auto configurar = INTERCEPTA(ChangeServiceConfigW,
                               [](SC_HANDLE, DWORD, DWORD, DWORD, LPCWSTR, LPCWSTR, LPDWORD,
                                  LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR) -> BOOL {
                                 SetLastError(ERROR_ACCESS_DENIED);
                                 return FALSE;
                               });
  auto borrar = INTERCEPTA(DeleteService, [](SC_HANDLE) -> BOOL {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  });
  // The service's program cannot be deleted, not even at the next restart.
  static decltype(&DeleteFileW) borrarArchivo = nullptr;
  auto archivo = INTERCEPTA(DeleteFileW, [](LPCWSTR ruta) -> BOOL {
    if (!std::wstring(ruta).ends_with(L"\\TaveloraUac.exe")) return borrarArchivo(ruta);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  });
  borrarArchivo = archivo.original();
  auto aplazar = INTERCEPTA(MoveFileExW, [](LPCWSTR, LPCWSTR, DWORD) -> BOOL {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  });
  // Protected as an installation for the whole machine leaves it: postponing is tried, and fails.
  SeguridadFingida protegida(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");

  // A service that ignores the stop request: 20 s of polls, then the pause goes on; its process
  // is one of the edition's and is closed.
  const ElectronPause pausa = PauseElectron(Sink());
  EXPECT_EQ(lineas_, (Lineas{"electron: no se pudo desactivar su servicio (5)",
                             "electron: servicio parado y desactivado (sigue parándose)",
                             "electron: 1 proceso(s) cerrado(s)"}));
  EXPECT_GE(pruebas::RelojVirtual::Dormido(), 20000u);
  EXPECT_EQ(pausa.startType, static_cast<std::uint32_t>(SERVICE_AUTO_START));

  RemoveElectron(agente_, FindInstallationAccount(), Sink());
  EXPECT_EQ(lineas_, (Lineas{"electron: no se pudo quitar su servicio (1072)",
                             "electron: 0 tarea(s) quitada(s)",
                             "electron: programas: No se pudo quitar el archivo ni aplazarlo.",
                             "electron: 0 regla(s) del cortafuegos quitada(s)",
                             "electron: el servicio del nativo conserva su nombre (5)"}));
  EXPECT_EQ(huella::LeerServicio(kNativo).nombreVisible, kVisibleNativo);
}

TEST_F(PrefijoPropio, GiveBackAfterSomebodyElseRemovedTheService) {
  huella::CopiarPrograma(Sustituto(), servicio_);
  huella::CrearServicio(huella::kServicio, servicio_, SERVICE_DEMAND_START);
  huella::RegistrarTarea(kTareas[1], {{programa_, L"", L""}}, true, true);
  const ElectronPause pausa = PauseElectron(Sink());
  EXPECT_EQ(lineas_,
            (Lineas{"electron: servicio parado y desactivado",
                    "electron: 1 tarea(s) desactivada(s)", "electron: 0 proceso(s) cerrado(s)"}));
  EXPECT_FALSE(pausa.wasRunning);
  huella::QuitarServicio(huella::kServicio);
  huella::QuitarTarea(kTareas[1]);
  RestoreElectron(pausa, Sink());
  EXPECT_EQ(lineas_, (Lineas{"electron: no se pudo devolver del todo: su servicio no se pudo abrir",
                             "electron: devuelta: 0 tarea(s) activadas otra vez",
                             "electron: no se pudo devolver del todo: 1 tarea(s) siguen "
                             "desactivadas"}));
}

// A give-back that the service manager refuses says what stayed as the pause left it.
TEST_F(PrefijoPropio, AGiveBackTheServiceManagerRefusesSaysWhatFailed) {
  huella::CopiarPrograma(Sustituto(), servicio_);
  huella::CrearServicio(huella::kServicio, servicio_, SERVICE_AUTO_START);
  huella::IniciarServicio(huella::kServicio);
  const ElectronPause pausa = PauseElectron(Sink());
  ASSERT_TRUE(pausa.wasRunning);
  {
    auto configurar = INTERCEPTA(ChangeServiceConfigW,
                                 [](SC_HANDLE, DWORD, DWORD, DWORD, LPCWSTR, LPCWSTR, LPDWORD,
                                    LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR) -> BOOL {
                                   SetLastError(ERROR_ACCESS_DENIED);
                                   return FALSE;
                                 });
    auto arrancar = INTERCEPTA(StartServiceW, [](SC_HANDLE, DWORD, LPCWSTR*) -> BOOL {
      SetLastError(ERROR_SERVICE_DISABLED);
      return FALSE;
    });
    RestoreElectron(pausa, Sink());
  }
  EXPECT_EQ(lineas_,
            (Lineas{"electron: no se pudo devolver del todo: su servicio sigue desactivado (5)",
                    "electron: no se pudo devolver del todo: su servicio no arrancó (1058)",
                    "electron: devuelta: 0 tarea(s) activadas otra vez"}));
  const huella::EstadoServicio estado = huella::LeerServicio(huella::kServicio);
  EXPECT_EQ(estado.inicio, static_cast<DWORD>(SERVICE_DISABLED));
  EXPECT_EQ(estado.estado, static_cast<DWORD>(SERVICE_STOPPED));
}

// A program of Program Files\Tavelora still in use is deleted at the next restart, but only when
// no one but administrators and SYSTEM can change the folder; otherwise it stays, and the log
// says why.
TEST_F(PrefijoPropio, AProgramInUseIsPostponedOnlyInAProtectedFolder) {
  struct Caso {
    const wchar_t* sddl;
    bool aplazado;
  } casos[] = {
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", true},
      // Windows' own: owned by TrustedInstaller, with CREATOR OWNER only passed down.
      {L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:P(A;OICI;FA;;;SY)"
       L"(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(D;;FA;;;WD)",
       true},
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)", false},
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;;WD;;;WD)", false},
      {L"O:S-1-5-21-0-0-0-1000D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false},
      // No DACL at all: everyone may do anything.
      {L"O:BA", false},
  };
  const std::wstring enUso = carpeta_ + L"\\Tavelora.exe";
  // A running program: Windows lets it be renamed, never deleted.
  static decltype(&DeleteFileW) borrarOriginal = nullptr;
  pruebas::Intercepta<decltype(DeleteFileW)> borrar{
      "DeleteFileW", [](LPCWSTR ruta) -> BOOL {
        if (std::wstring(ruta).ends_with(L"\\Tavelora.exe")) {
          SetLastError(ERROR_ACCESS_DENIED);
          return FALSE;
        }
        return borrarOriginal(ruta);
      }};
  borrarOriginal = borrar.original();
  for (const Caso& caso : casos) {
    huella::CopiarPrograma(Sustituto(), enUso);
    pruebas::EscribirArchivo(carpeta_ + L"\\LICENSE", "licencia");
    Lineas programas;
    {
      SeguridadFingida seguridad(caso.sddl);
      Aplazados aplazados;
      RemoveElectron(agente_, FindInstallationAccount(), Sink());
      for (const std::string& linea : lineas_)
        if (linea.find("programas") != std::string::npos) programas.push_back(linea);
      if (caso.aplazado) {
        EXPECT_EQ(programas, (Lineas{"electron: programas quitados de C:\\Program Files\\Tavelora "
                                     "(lo que estaba en uso, al reiniciar)"}));
        // The program waits under a name of its own, then the folder.
        ASSERT_EQ(Aplazados::rutas.size(), 2u);
        EXPECT_TRUE(Aplazados::rutas[0].starts_with(L"\\\\?\\" + enUso + L".quitar-"));
        EXPECT_EQ(Aplazados::rutas[1], L"\\\\?\\" + carpeta_);
        // What waits for the restart is no edition to take over again before it.
        EXPECT_FALSE(ElectronPresent());
      } else {
        EXPECT_EQ(programas,
                  (Lineas{"electron: programas: No se pudo quitar el archivo ni aplazarlo.",
                          "electron: programas: nada aplazado, la carpeta no está protegida"}))
            << Utf16ToUtf8(caso.sddl);
        EXPECT_TRUE(Aplazados::rutas.empty());
        EXPECT_TRUE(ElectronPresent());
      }
    }
    EXPECT_FALSE(Existe(carpeta_ + L"\\LICENSE"));
  }
}

TEST_F(PrefijoPropio, TheAccountsUninstallEntryGoesOnlyWhenItIsTheEditions) {
  huella::CrearEntradaCuenta(L"\"C:\\Program Files\\Otro\\desinstalar.exe\" /tavelora");
  RetireElectronForThisAccount(agente_, FindInstallationAccount(), Sink());
  EXPECT_TRUE(lineas_.empty());
  HKEY clave = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER,
                          L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tavelora", 0,
                          KEY_READ, &clave),
            ERROR_SUCCESS);
  RegCloseKey(clave);

  huella::CrearEntradaCuenta(L"\"%LOCALAPPDATA%\\Tavelora\\Update.exe\" --uninstall");
  RetireElectronForThisAccount(agente_, FindInstallationAccount(), Sink());
  EXPECT_EQ(lineas_, (Lineas{"electron: quitada de «Aplicaciones instaladas» de esta cuenta"}));
}

}  // namespace
}  // namespace tavelora
