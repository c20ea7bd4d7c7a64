// The service manager acting on the service by itself: the recovery actions the installer
// configures restart the service after a failure (its process ending without it having reported
// stopped), with whatever program it names at that moment. The stand-in's watcher
// (VigilanteRecuperacion.exe) carries them out as Windows does.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "base/manejadores.h"
#include "base/text.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/producto.h"
#include "pruebas/instalacion/apoyo_instalacion.h"
#include "pruebas/servicio/apoyo_servicio.h"

namespace tavelora::pruebas {
namespace {

constexpr wchar_t kAjustesVigilante[] = L"Software\\TaveloraSustitutos\\Recuperacion";

// A setting of the recovery watcher, for as long as the object lives.
class AjusteVigilante {
 public:
  AjusteVigilante(const wchar_t* nombre, DWORD valor) : nombre_(nombre) {
    HKEY clave = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAjustesVigilante, 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &clave, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(clave, nombre, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&valor),
                   sizeof valor);
    RegCloseKey(clave);
  }
  ~AjusteVigilante() { RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kAjustesVigilante, nombre_); }
  AjusteVigilante(const AjusteVigilante&) = delete;
  AjusteVigilante& operator=(const AjusteVigilante&) = delete;

 private:
  const wchar_t* nombre_;
};

// Every restart of the recovery actions comes right after the failure while the object lives:
// the moment when the installer is still putting files in place.
class RecuperacionInmediata : public AjusteVigilante {
 public:
  RecuperacionInmediata() : AjusteVigilante(L"RetrasoMaximoMs", 0) {}
};

std::vector<std::string> Arranques(const std::vector<std::string>& lineas,
                                   const std::string& servicio) {
  std::vector<std::string> arranques;
  const std::string prefijo = "servicio: en marcha como " + servicio + ", versión ";
  for (const std::string& linea : lineas)
    if (linea.starts_with(prefijo)) arranques.push_back(linea.substr(prefijo.size()));
  return arranques;
}

// The bench's side first: the service's process ending without the service having reported
// stopped (a crash) is a failure, and the recovery actions the installer configured start the
// service again, as the service manager does on Windows. Without this, the test below would
// pass with nothing acting on the service at all.
TEST(Recuperacion, UnServicioCuyoProcesoTerminaVuelveAArrancar) {
  InstalacionReal inst;
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  const RecuperacionInmediata inmediata;
  const std::wstring registroServicio = inst.ruta(L"servicio.log");
  const std::size_t antes = LineasDe(registroServicio).size();
  const DWORD primero = ProcesoDelServicio(inst.servicio());
  ASSERT_NE(primero, 0u);
  const HANDLE proceso = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, primero);
  ASSERT_NE(proceso, nullptr);
  ASSERT_TRUE(TerminateProcess(proceso, 3));
  WaitForSingleObject(proceso, 30000);
  CloseHandle(proceso);
  EXPECT_TRUE(EsperarQue(
      [&] {
        const DWORD ahora = ProcesoDelServicio(inst.servicio());
        return ahora != 0 && ahora != primero &&
               EstadoDe(inst.servicio()) == static_cast<DWORD>(SERVICE_RUNNING);
      },
      60000))
      << "el servicio no volvió a arrancar tras terminar su proceso";
  const std::vector<std::string> lineas = LineasDe(registroServicio);
  EXPECT_EQ(Arranques(std::vector<std::string>(lineas.begin() + static_cast<std::ptrdiff_t>(antes),
                                               lineas.end()),
                      Utf16ToUtf8(inst.servicio())),
            std::vector<std::string>{"0.19.67.0"});
}

// The other way round: a service that stops as it should (it reports stopped, then its process
// ends) is no failure, even when the watcher read the list of services, with the service running,
// right before the stop. The watcher pauses after each read here, so that the stop falls between
// a read and its look at the process; it reads the service again once the process has ended.
TEST(Recuperacion, UnServicioQueSeDetieneComoDebeNoVuelveAArrancar) {
  InstalacionReal inst;
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  const RecuperacionInmediata inmediata;
  const std::wstring registroServicio = inst.ruta(L"servicio.log");
  const std::size_t antes = LineasDe(registroServicio).size();
  const DWORD proceso = ProcesoDelServicio(inst.servicio());
  ASSERT_NE(proceso, 0u);
  const UniqueHandle enMarcha(OpenProcess(SYNCHRONIZE, FALSE, proceso));
  ASSERT_TRUE(enMarcha);
  {
    const UniqueHandle enPausa(
        OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"TaveloraSustitutoVigilanteEnPausa"));
    ASSERT_TRUE(enPausa) << "el vigilante de la recuperación no está en marcha";
    ResetEvent(enPausa.get());
    const AjusteVigilante pausa(L"PausaTrasLeerMs", 3000);
    // The watcher is in a pause after a read that found the service running.
    ASSERT_EQ(WaitForSingleObject(enPausa.get(), 15000), WAIT_OBJECT_0);
    const UniqueServiceHandle administrador(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ASSERT_TRUE(administrador);
    const UniqueServiceHandle servicio(
        OpenServiceW(administrador.get(), inst.servicio().c_str(), SERVICE_STOP));
    ASSERT_TRUE(servicio);
    SERVICE_STATUS estado{};
    ASSERT_TRUE(ControlService(servicio.get(), SERVICE_CONTROL_STOP, &estado));
    ASSERT_EQ(WaitForSingleObject(enMarcha.get(), 30000), WAIT_OBJECT_0);
    // Two of the watcher's looks (each after its pause) go by.
    EXPECT_FALSE(EsperarQue([&] { return EstadoDe(inst.servicio()) != SERVICE_STOPPED; }, 7000))
        << "el servicio volvió a arrancar tras detenerse como debe";
  }
  const std::vector<std::string> lineas = LineasDe(registroServicio);
  EXPECT_TRUE(Arranques(std::vector<std::string>(
                            lineas.begin() + static_cast<std::ptrdiff_t>(antes), lineas.end()),
                        Utf16ToUtf8(inst.servicio()))
                  .empty());
}

// An update whose new service hangs while starting: the rollback ends that process, which the
// service manager counts as a failure. Were the recovery actions left in place, the manager would
// start the service again at once with the program still there (the new one, which then starts),
// in the middle of the rollback, and the previous version's files would end up under a running
// new program. The run ends with one version running whole: the previous one.
TEST(Recuperacion, ElServicioQueSeCuelgaNoVuelveSoloEnMitadDeLaVueltaAtras) {
  InstalacionReal inst;
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  const std::wstring registroServicio = inst.ruta(L"servicio.log");
  const std::size_t antes = LineasDe(registroServicio).size();
  const RecuperacionInmediata inmediata;

  const std::wstring comportamiento = inst.ruta(L"comportamiento.json");
  EscribirArchivo(comportamiento, R"({"quedaIniciando": true})");
  const HANDLE corrida = inst.Lanzar(Instalador::siguiente, {L"--actualizar"});
  // The new service hangs once; whatever starts the service after that starts normally.
  EXPECT_TRUE(EsperarQue(
      [&] {
        const std::vector<std::string> lineas = LineasDe(registroServicio);
        for (std::size_t i = antes; i < lineas.size(); ++i)
          if (lineas[i].find("se queda iniciando") != std::string::npos) return true;
        return false;
      },
      60000));
  DeleteFileW(comportamiento.c_str());
  const Corrida fallida = inst.Esperar(corrida);
  EXPECT_EQ(fallida.codigo, 1u);
  std::string registro;
  for (const std::string& linea : fallida.lineas) registro += linea + "\n";
  EXPECT_TRUE(Contiene(fallida.lineas,
                       "actualización: vuelta atrás: El servicio nativo no quedó "
                       "en marcha."))
      << "líneas de la corrida:\n"
      << registro;

  EXPECT_EQ(EstadoDe(inst.servicio()), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(VersionDe(inst.ruta(L"TaveloraNativoServicio.exe")), "0.19.67.0");
  EXPECT_EQ(VersionDe(inst.copia()), "0.19.67.0");
  const std::vector<std::string> lineas = LineasDe(registroServicio);
  const std::vector<std::string> arranques = Arranques(
      std::vector<std::string>(lineas.begin() + static_cast<std::ptrdiff_t>(antes), lineas.end()),
      Utf16ToUtf8(inst.servicio()));
  EXPECT_EQ(arranques, std::vector<std::string>{"0.19.67.0"});
}

}  // namespace
}  // namespace tavelora::pruebas
