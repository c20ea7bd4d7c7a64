#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "arranque/agent_scan.h"
#include "arranque/session_launch.h"
#include "base/errores.h"
#include "base/text.h"
#include "comun/install_options.h"
#include "motor/agent_coordination.h"
#include "motor/maintenance_lock.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/mensajes.h"
#include "pruebas/apoyo/producto.h"
#include "pruebas/apoyo/reloj_virtual.h"

namespace tavelora {
namespace {

using pruebas::AgenteEnPrueba;
using pruebas::Estado;
using pruebas::LeerEstado;
using pruebas::MessageOf;
using pruebas::RelojVirtual;

// The message of the busy exception, or a note that another kind (or none) came.
template <typename Call>
std::string BusyMessageOf(Call call) {
  try {
    call();
  } catch (const InstalacionOcupada10& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("(not busy) ") + e.what();
  }
  return "(no exception)";
}

std::string Pid(DWORD pid) {
  return Utf16ToUtf8(DecimalText(pid));
}

// Waits on processes run in virtual time: a process that is still there after a short real
// wait is taken to have stayed for the whole timeout, which the virtual clock then skips. Every
// timeout asked for on a process handle is noted.
struct EsperaVirtual {
  static inline std::vector<DWORD> esperasDeProceso;
  static inline decltype(&WaitForSingleObject) original = nullptr;

  EsperaVirtual() {
    esperasDeProceso.clear();
    original = parche.original();
  }

  static DWORD WINAPI Esperar(HANDLE objeto, DWORD ms) {
    if (GetProcessId(objeto) != 0) esperasDeProceso.push_back(ms);
    constexpr DWORD kRealMs = 300;
    const DWORD real = original(objeto, std::min(ms, kRealMs));
    if (real != WAIT_TIMEOUT || ms <= kRealMs) return real;
    RelojVirtual::Avanzar(ms);
    return WAIT_TIMEOUT;
  }

  RelojVirtual reloj;
  pruebas::Intercepta<decltype(WaitForSingleObject)> parche{"WaitForSingleObject", &Esperar};
};

class Coordinacion : public testing::Test {
 protected:
  void SetUp() override { pruebas::CopiarPrograma(L"TaveloraAgente.exe", carpetaAgente_); }

  // An agent of the installed copy, switched to misbehave as named, up and running.
  std::unique_ptr<AgenteEnPrueba> Arrancar(const std::vector<std::wstring>& comportamientos = {},
                                           const std::wstring& copia = L"") {
    std::vector<std::wstring> argumentos = {L"--prueba-instalador10"};
    for (const std::wstring& c : comportamientos)
      argumentos.insert(argumentos.end(), {L"--comportamiento", c});
    auto agente = std::make_unique<AgenteEnPrueba>(copia.empty() ? copia_ : copia, argumentos);
    EXPECT_TRUE(agente->EsperarListo());
    return agente;
  }

  // Ends an agent that would not close, without the helper's own 10-second grace.
  static void Terminar(AgenteEnPrueba& agente) {
    TerminateProcess(agente.proceso(), 99);
    (void)agente.EsperarFin(5000);
  }

  pruebas::InstalacionPrueba instalacion_;
  const std::wstring carpetaAgente_ = instalacion_.carpeta() + L"\\agente";
  const std::wstring copia_ = carpetaAgente_ + L"\\TaveloraAgente.exe";
  std::vector<std::string> lineas_;
  const ProgressSink sink_ = [this](const std::string& linea) { lineas_.push_back(linea); };
};

TEST_F(Coordinacion, SinAgentesNadieEstaConectadoNadaSeEsperaYNadaSeCierra) {
  const MaintenanceLock cerrojo = AcquireMaintenanceLock(copia_);
  EXPECT_TRUE(NobodyConnected(copia_));
  EXPECT_NO_THROW(RequireNobodyConnected(copia_));
  EsperaVirtual espera;
  EXPECT_NO_THROW(WaitForRestReservation(copia_));
  EXPECT_EQ(RelojVirtual::Dormido(), 0u);
  EXPECT_NO_THROW(CloseInstalledAgents(copia_, false, sink_));
  EXPECT_TRUE(EsperaVirtual::esperasDeProceso.empty());
  EXPECT_TRUE(lineas_.empty());
}

TEST_F(Coordinacion, AlguienConectadoEsUnAgenteOcupadoOSinEventoOcupadoDeEstaCopia) {
  pruebas::CopiarPrograma(L"TaveloraAgente.exe", instalacion_.carpeta() + L"\\otra");
  struct Caso {
    std::vector<std::wstring> comportamientos;
    bool deOtraCarpeta;
    bool nadie;
  } casos[] = {
      {{}, false, true},
      {{L"ocupado"}, false, false},
      {{L"sinEventoOcupado"}, false, false},
      {{L"ocupado"}, true, true},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(testing::Message()
                 << (caso.comportamientos.empty() ? "normal" : Utf16ToUtf8(caso.comportamientos[0]))
                 << (caso.deOtraCarpeta ? " de otra carpeta" : ""));
    auto agente =
        Arrancar(caso.comportamientos,
                 caso.deOtraCarpeta ? instalacion_.carpeta() + L"\\otra\\TaveloraAgente.exe" : L"");
    EXPECT_EQ(NobodyConnected(copia_), caso.nadie);
    EXPECT_EQ(BusyMessageOf([&] { RequireNobodyConnected(copia_); }),
              caso.nadie ? "(no exception)"
                         : "Hay alguien conectado. Corta la conexión antes de instalar o quitar.");
  }
}

TEST_F(Coordinacion, UnAgenteCooperativoReservaElReposoAnteElCerrojo) {
  auto agente = Arrancar();
  const MaintenanceLock cerrojo = AcquireMaintenanceLock(copia_);
  EXPECT_NO_THROW(WaitForRestReservation(copia_));
  EXPECT_EQ(LeerEstado(L"reservado", agente->pid()), Estado::encendido);
}

TEST_F(Coordinacion, UnAgenteQueNoReservaDetieneLaOperacionAlCaboDeCuatroSegundos) {
  auto cooperativo = Arrancar();
  auto terco = Arrancar({L"nuncaReserva"});
  const MaintenanceLock cerrojo = AcquireMaintenanceLock(copia_);
  // The cooperative agent has reserved before the wait starts: the one that never does is what
  // stops the operation.
  ASSERT_TRUE(pruebas::EsperarQue(
      [&] { return LeerEstado(L"reservado", cooperativo->pid()) == Estado::encendido; }, 4000));
  RelojVirtual reloj;
  EXPECT_EQ(BusyMessageOf([&] { WaitForRestReservation(copia_); }),
            "El agente no pudo reservar el reposo; no se instala ni se quita.");
  EXPECT_GE(RelojVirtual::Dormido(), 4000u);
  EXPECT_LT(RelojVirtual::Dormido(), 4100u);
}

TEST_F(Coordinacion, UnAgenteCooperativoSeVaAlPedirseloSinQueSeAnoteNada) {
  auto agente = Arrancar();
  CloseInstalledAgents(copia_, false, sink_);
  DWORD codigo = 99;
  ASSERT_TRUE(agente->EsperarFin(0, &codigo));
  EXPECT_EQ(codigo, 0u);  // it left on the request, it was not terminated
  EXPECT_TRUE(lineas_.empty());
  const std::string registro = pruebas::LeerArchivo(carpetaAgente_ + L"\\agente.log");
  EXPECT_NE(registro.find("agente " + Pid(agente->pid()) + ": cerrado a petición"),
            std::string::npos);
}

TEST_F(Coordinacion, TresAgentesQueNoSeVanCompartenUnaVentanaDeDiezSegundosYSeTerminan) {
  std::vector<std::unique_ptr<AgenteEnPrueba>> agentes;
  for (int i = 0; i < 3; ++i) agentes.push_back(Arrancar({L"ignoraCerrar"}));
  std::vector<std::string> esperadas;
  for (const AgentProcess& agente : ScanAgents(copia_))
    esperadas.push_back("instalación: se cerró el PID comprobado " + Pid(agente.pid) +
                        " tras esperar 10 s.");
  ASSERT_EQ(esperadas.size(), 3u);
  {
    EsperaVirtual espera;
    CloseInstalledAgents(copia_, false, sink_);
    // The whole window goes to the first agent; the others get what is left of it, nothing.
    // Each of them is then checked (a look without waiting) and given 5 seconds to end.
    EXPECT_EQ(EsperaVirtual::esperasDeProceso,
              (std::vector<DWORD>{10000, 0, 5000, 0, 0, 5000, 0, 0, 5000}));
  }
  EXPECT_EQ(lineas_, esperadas);
  for (const auto& agente : agentes) {
    DWORD codigo = 99;
    EXPECT_TRUE(agente->EsperarFin(0, &codigo));
    EXPECT_EQ(codigo, 0u);
  }
}

// The second handle to a process that stayed, and what it reports, as a test wants it.
struct Reapertura {
  static inline std::set<HANDLE> conTerminar;
  static inline decltype(&OpenProcess) abrir = nullptr;
  static inline decltype(&GetProcessTimes) tiempos = nullptr;
  static inline decltype(&QueryFullProcessImageNameW) imagen = nullptr;

  static HANDLE WINAPI Abrir(DWORD acceso, BOOL heredar, DWORD pid) {
    HANDLE h = abrir(acceso, heredar, pid);
    if (acceso & PROCESS_TERMINATE) conTerminar.insert(h);
    return h;
  }
  // Another account's process, or LocalSystem's: it runs, but may not be opened to be ended.
  static HANDLE WINAPI NoAbre(DWORD acceso, BOOL heredar, DWORD pid) {
    if (acceso & PROCESS_TERMINATE) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    return abrir(acceso, heredar, pid);
  }
  // The process ends just before it is opened again.
  static HANDLE WINAPI SeVaAntes(DWORD acceso, BOOL heredar, DWORD pid) {
    if (acceso & PROCESS_TERMINATE) {
      const UniqueHandle proceso(abrir(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
      TerminateProcess(proceso.get(), 7);
      WaitForSingleObject(proceso.get(), 5000);
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return abrir(acceso, heredar, pid);
  }
  // A process id reused by a process created one tick later.
  static BOOL WINAPI OtroNacimiento(HANDLE h, LPFILETIME creado, LPFILETIME fin, LPFILETIME k,
                                    LPFILETIME u) {
    const BOOL ok = tiempos(h, creado, fin, k, u);
    if (ok && conTerminar.contains(h)) ++creado->dwLowDateTime;
    return ok;
  }
  static BOOL WINAPI OtraImagen(HANDLE h, DWORD banderas, LPWSTR ruta, PDWORD largo) {
    if (!conTerminar.contains(h)) return imagen(h, banderas, ruta, largo);
    const std::wstring otra = L"C:\\otra\\TaveloraAgente.exe";
    if (*largo <= otra.size()) return FALSE;
    std::copy(otra.begin(), otra.end(), ruta);
    ruta[otra.size()] = L'\0';
    *largo = static_cast<DWORD>(otra.size());
    return TRUE;
  }
  static BOOL WINAPI NoTermina(HANDLE, UINT) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
};

TEST_F(Coordinacion, UnPidQueNoSePuedeComprobarNoSeTermina) {
  enum class Fallo { nacimiento, imagen, terminar, sinPermiso, yaNoEsta };
  struct Caso {
    Fallo fallo;
    const char* nombre;
    const char* mensaje;
    bool sigueVivo;
  } casos[] = {
      {Fallo::nacimiento, "otro nacimiento", "No se pudo cerrar el PID de la copia instalada.",
       true},
      {Fallo::imagen, "otra imagen", "No se pudo cerrar el PID de la copia instalada.", true},
      {Fallo::terminar, "no se deja terminar", "No se pudo cerrar el PID de la copia instalada.",
       true},
      // Not opened again, yet the scan's own handle shows it running: never taken for ended.
      {Fallo::sinPermiso, "no se deja abrir para terminarlo",
       "No se pudo cerrar el PID de la copia instalada.", true},
      // Not opened again because it has ended: nothing to do and nothing to report.
      {Fallo::yaNoEsta, "se fue antes de abrirlo de nuevo", "(no exception)", false},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    auto agente = Arrancar({L"ignoraCerrar"});
    lineas_.clear();
    Reapertura::conTerminar.clear();
    {
      EsperaVirtual espera;
      // Only the failure of this case is intercepted.
      std::optional<pruebas::Intercepta<decltype(OpenProcess)>> abrir;
      std::optional<pruebas::Intercepta<decltype(GetProcessTimes)>> tiempos;
      std::optional<pruebas::Intercepta<decltype(QueryFullProcessImageNameW)>> imagen;
      std::optional<pruebas::Intercepta<decltype(TerminateProcess)>> terminar;
      abrir.emplace("OpenProcess", caso.fallo == Fallo::sinPermiso ? &Reapertura::NoAbre
                                   : caso.fallo == Fallo::yaNoEsta ? &Reapertura::SeVaAntes
                                                                   : &Reapertura::Abrir);
      Reapertura::abrir = abrir->original();
      if (caso.fallo == Fallo::nacimiento) {
        tiempos.emplace("GetProcessTimes", &Reapertura::OtroNacimiento);
        Reapertura::tiempos = tiempos->original();
      }
      if (caso.fallo == Fallo::imagen) {
        imagen.emplace("QueryFullProcessImageNameW", &Reapertura::OtraImagen);
        Reapertura::imagen = imagen->original();
      }
      if (caso.fallo == Fallo::terminar)
        terminar.emplace("TerminateProcess", &Reapertura::NoTermina);
      EXPECT_EQ(MessageOf([&] { CloseInstalledAgents(copia_, false, sink_); }), caso.mensaje);
    }
    EXPECT_TRUE(lineas_.empty());
    EXPECT_EQ(!agente->EsperarFin(0), caso.sigueVivo);
    Terminar(*agente);
  }
}

TEST_F(Coordinacion, UnAgenteOcupadoSinPermisoDetieneElCierreYLasPeticionesHechasSeMantienen) {
  auto libre = Arrancar();
  auto ocupado = Arrancar({L"ocupado"});
  const std::vector<AgentProcess> orden = ScanAgents(copia_);
  ASSERT_EQ(orden.size(), 2u);
  ASSERT_EQ(orden[0].pid, libre->pid()) << "the system lists the processes in another order";

  EXPECT_EQ(BusyMessageOf([&] { CloseInstalledAgents(copia_, false, sink_); }),
            "Hay alguien conectado o el agente no confirmó reposo.");
  // The request made before the busy agent was met stands: that agent leaves.
  DWORD codigo = 99;
  EXPECT_TRUE(libre->EsperarFin(10000, &codigo));
  EXPECT_EQ(codigo, 0u);
  EXPECT_FALSE(ocupado->EsperarFin(500));

  // Allowed to, the busy agent is asked to close like any other.
  CloseInstalledAgents(copia_, true, sink_);
  EXPECT_TRUE(ocupado->EsperarFin(0, &codigo));
  EXPECT_EQ(codigo, 0u);
  EXPECT_TRUE(lineas_.empty());
}

BOOL WINAPI NoSeDejaTerminar(HANDLE, UINT) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

// A close that stops half-way (a busy agent met after others were asked, a termination that
// fails) starts again each agent that left, where it ran: a run that ends there, busy or failed,
// leaves the agents as it found them.
TEST_F(Coordinacion, UnCierreQueNoSigueVuelveAAbrirLosAgentesQueSeFueron) {
  const ServiceLocation ubicacion = ResolveServiceLocation(instalacion_.carpeta());
  struct Caso {
    const char* nombre;
    std::vector<std::wstring> segundo;  // how the second agent misbehaves
    bool terminacionFalla;
    std::string mensaje;
    bool ocupado;  // the failure is InstalacionOcupada10
  } casos[] = {
      {"el segundo está ocupado",
       {L"ocupado"},
       false,
       "Hay alguien conectado o el agente no confirmó reposo.",
       true},
      {"el segundo no se va ni se deja terminar",
       {L"ignoraCerrar"},
       true,
       "No se pudo cerrar el PID de la copia instalada.",
       false},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    auto libre = Arrancar();
    auto segundo = Arrancar(caso.segundo);
    ASSERT_EQ(ScanAgents(copia_).front().pid, libre->pid());
    SessionSnapshot sesiones = TakeSessionSnapshot(copia_);
    ASSERT_EQ(sesiones.size(), 2u);
    std::string mensaje;
    {
      std::optional<EsperaVirtual> espera;
      std::optional<pruebas::Intercepta<decltype(TerminateProcess)>> terminar;
      if (caso.terminacionFalla) {
        espera.emplace();
        terminar.emplace("TerminateProcess", &NoSeDejaTerminar);
      }
      const auto cerrar = [&] { CloseAgentsOrStartThemAgain(ubicacion, sesiones, false, sink_); };
      mensaje = caso.ocupado ? BusyMessageOf(cerrar) : MessageOf(cerrar);
    }
    EXPECT_EQ(mensaje, caso.mensaje);
    EXPECT_TRUE(libre->EsperarFin(0));
    EXPECT_FALSE(segundo->EsperarFin(0));
    // The one that left runs again, ready, beside the one that stayed.
    EXPECT_TRUE(pruebas::EsperarQue(
        [&] {
          for (const AgentProcess& agente : ScanAgents(copia_))
            if (agente.pid != segundo->pid() && agente.ready) return true;
          return false;
        },
        10000));
    EXPECT_EQ(ScanAgents(copia_).size(), 2u);
    Terminar(*segundo);
    pruebas::CerrarAgentesDe(copia_);
  }
}

// Nothing asked to close, nothing to start again: a busy first agent stops the close at once.
TEST_F(Coordinacion, UnCierreQueNoPidioNadaNoAbreNada) {
  const ServiceLocation ubicacion = ResolveServiceLocation(instalacion_.carpeta());
  auto ocupado = Arrancar({L"ocupado"});
  SessionSnapshot sesiones = TakeSessionSnapshot(copia_);
  EXPECT_EQ(BusyMessageOf([&] { CloseAgentsOrStartThemAgain(ubicacion, sesiones, false, sink_); }),
            "Hay alguien conectado o el agente no confirmó reposo.");
  Sleep(500);
  EXPECT_EQ(pruebas::AgentesDe(copia_), std::vector<DWORD>{ocupado->pid()});
}

}  // namespace
}  // namespace tavelora
