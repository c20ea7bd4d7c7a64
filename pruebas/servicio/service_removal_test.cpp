/*
 * Tests RemoveNativeService against a real registered service and real firewall rules. The Quitar
 * fixture copies the service program into a test installation, creates the protected-copy rules
 * under the test service name, and tears both down afterwards. Each test registers a service as
 * needed, optionally hooks a system call, and calls the removal. It then checks the returned flag,
 * the lines sent to the callback, whether the service is gone and whether the rules remain. A
 * successful removal reports no lines, and a refused one sends a single message.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comun/install_options.h"
#include "cortafuegos/firewall_rules.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/cortafuegos/apoyo_cortafuegos.h"
#include "pruebas/apoyo/producto.h"
#include "pruebas/servicio/apoyo_servicio.h"
#include "servicio/service_removal.h"

namespace tavelora::pruebas {
namespace {

// A test installation whose service is registered (not started) and whose rules exist.
class Quitar : public testing::Test {
 protected:
  // Every test starts with the program copied and both rules present, including tests that never
  // register a service.
  Quitar() {
    CopiarPrograma(L"TaveloraNativoServicio.exe", carpeta_);
    SetProtectedCopyRules(nombre_, carpeta_ + L"\\agente\\TaveloraAgente.exe");
  }
  // Runs even after a failed assertion, so a leftover service or rules never leak into the next
  // test.
  ~Quitar() override {
    QuitarServicio(nombre_);
    BorrarReglasQueEmpiezan(nombre_);
  }

  // Assigning a new ServicioEnPrueba destroys any previous one first; the loop tests reset it
  // explicitly between cases.
  void Registrar(const std::wstring& carpeta) {
    servicio_ = std::make_unique<ServicioEnPrueba>(carpeta, nombre_, ubicacion_.uacPipeName);
  }
  bool QuitarServicioNativo() {
    // Cleared so each call's lines are checked on their own.
    lineas_.clear();
    return RemoveNativeService(ubicacion_,
                               [this](const std::string& linea) { lineas_.push_back(linea); });
  }
  // The rules are looked up by the service name plus " (UDP)" and " (TCP)".
  [[nodiscard]] bool SinReglas() const {
    return Almacenadas(nombre_ + L" (UDP)").empty() && Almacenadas(nombre_ + L" (TCP)").empty();
  }

  InstalacionPrueba instalacion_;
  // Members initialise in declaration order, so instalacion_ must stay above ubicacion_, and
  // ubicacion_ above nombre_, or they would read unbuilt members.
  const ServiceLocation ubicacion_ = ResolveServiceLocation(instalacion_.carpeta());
  const std::wstring nombre_ = ubicacion_.uacServiceName;
  const std::wstring carpeta_ = instalacion_.carpeta();
  std::unique_ptr<ServicioEnPrueba> servicio_;
  std::vector<std::string> lineas_;
};

TEST_F(Quitar, DetieneYBorraElServicioEnMarchaYQuitaLasReglas) {
  Registrar(carpeta_);
  ASSERT_TRUE(servicio_->Iniciar());
  ASSERT_TRUE(servicio_->EsperarEstado(SERVICE_RUNNING, 10000));
  EXPECT_TRUE(QuitarServicioNativo());
  EXPECT_TRUE(lineas_.empty());
  EXPECT_TRUE(ServicioQuitado(nombre_));
  EXPECT_TRUE(SinReglas());
  // Removal leaves the installation's files in place.
  EXPECT_TRUE(Existe(carpeta_ + L"\\TaveloraNativoServicio.exe")) << "files are the caller's";
}

// A global is used because the hook is a plain function pointer and cannot capture state.
int paradas = 0;
BOOL WINAPI ContarParadas(SC_HANDLE servicio, DWORD control, LPSERVICE_STATUS estado) {
  ++paradas;
  // Forwards to the real ControlService in advapi32.dll, so the count is taken without changing
  // behaviour.
  return Real<decltype(ControlService)>(L"advapi32.dll", "ControlService")(servicio, control,
                                                                           estado);
}

TEST_F(Quitar, UnServicioParadoSeBorraSinPedirleQueSePare) {
  Registrar(carpeta_);
  // Reset here because the global keeps its value across tests.
  paradas = 0;
  auto control = INTERCEPTA(ControlService, &ContarParadas);
  EXPECT_TRUE(QuitarServicioNativo());
  // The service was registered but never started, so removal deletes it without sending any
  // control.
  EXPECT_EQ(paradas, 0);
  EXPECT_TRUE(ServicioQuitado(nombre_));
}

TEST_F(Quitar, SinServicioSoloQuitaLasReglasYQuitarDosVecesNoEsError) {
  EXPECT_TRUE(QuitarServicioNativo());
  EXPECT_TRUE(SinReglas());
  // A second call with nothing left to remove still returns true and adds no lines.
  EXPECT_TRUE(QuitarServicioNativo());
  EXPECT_TRUE(lineas_.empty());
}

TEST_F(Quitar, UnServicioDeOtraCarpetaSeQueda) {
  CarpetaTemporal otra;
  CopiarPrograma(L"TaveloraNativoServicio.exe", otra.ruta());
  // Same service name, but its binary lives in another folder.
  Registrar(otra.ruta());
  EXPECT_FALSE(QuitarServicioNativo());
  EXPECT_EQ(lineas_, (std::vector<std::string>{
                         "No se pudo quitar el servicio: Se rehúsa quitar un servicio de otra "
                         "instalación."}));
  EXPECT_FALSE(ServicioQuitado(nombre_));
  // Because the service removal was refused, the rules are kept as well.
  EXPECT_FALSE(SinReglas());
}

// Claims the stop succeeded while doing nothing, so the service stays running.
BOOL WINAPI PararSinEfecto(SC_HANDLE, DWORD, LPSERVICE_STATUS) {
  return TRUE;
}

TEST_F(Quitar, UnServicioQueNoSeDetieneNoSeQuita) {
  Registrar(carpeta_);
  ASSERT_TRUE(servicio_->Iniciar());
  ASSERT_TRUE(servicio_->EsperarEstado(SERVICE_RUNNING, 10000));
  {
    RelojAcelerado reloj(true);
    // The clock object and the hook live in this block, so both are gone before the service's
    // state is read below.
    auto control = INTERCEPTA(ControlService, &PararSinEfecto);
    EXPECT_FALSE(QuitarServicioNativo());
  }
  // Why, then the message; the seconds waited are 10 or a little more on a busy machine.
  ASSERT_EQ(lineas_.size(), 2u) << testing::PrintToString(lineas_);
  // Only the prefix is compared, because the waited time reported varies with machine load.
  EXPECT_TRUE(lineas_[0].starts_with(
      "servicio de aviso de permisos: no se detuvo: sigue en marcha (paso 0) tras 1"))
      << lineas_[0];
  EXPECT_EQ(lineas_[1], "No se pudo quitar el servicio: No se pudo quitar el servicio nativo.");
  // A failed stop leaves the service running, not half-removed.
  EXPECT_EQ(EstadoDe(nombre_), static_cast<DWORD>(SERVICE_RUNNING));
}

BOOL WINAPI TokenNegado(HANDLE, DWORD, PHANDLE) {
  // A denied token open yields the administrator hint, without the usual "No se pudo quitar"
  // prefix.
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

TEST_F(Quitar, CadaFalloDiceSuMensaje) {
  struct Caso {
    const char* mensaje;
    // Returns the patch as a type-erased owner, so different hooks fit one table; dropping it
    // undoes the patch.
    std::function<std::shared_ptr<void>()> preparar;
    bool servicioBorrado = false;
  };
  const Caso casos[] = {
      {"Abre Tavelora como administrador para quitar el servicio.",
       [] { return Parche<decltype(OpenProcessToken)>("OpenProcessToken", &TokenNegado); }},
      {"No se pudo quitar el servicio: No se puede abrir el administrador de servicios.",
       [] {
         return Parche<decltype(OpenSCManagerW)>("OpenSCManagerW",
                                                 [](LPCWSTR, LPCWSTR, DWORD) -> SC_HANDLE {
                                                   SetLastError(ERROR_ACCESS_DENIED);
                                                   return nullptr;
                                                 });
       }},
      {"No se pudo quitar el servicio: No se pudo abrir el servicio nativo para quitarlo.",
       [] {
         return Parche<decltype(OpenServiceW)>("OpenServiceW",
                                               [](SC_HANDLE, LPCWSTR, DWORD) -> SC_HANDLE {
                                                 SetLastError(ERROR_ACCESS_DENIED);
                                                 return nullptr;
                                               });
       }},
      {"No se pudo quitar el servicio: No se pudo quitar el servicio nativo.",
       [] {
         return Parche<decltype(DeleteService)>("DeleteService", [](SC_HANDLE) -> BOOL {
           SetLastError(ERROR_ACCESS_DENIED);
           return FALSE;
         });
       }},
      {"No se pudo quitar el servicio: No se pudo consultar o actualizar el cortafuegos en hr "
       "(HRESULT 2147942405).",
       [] { return std::make_shared<FalloCortafuegos>(L"Remove=0x80070005"); }, true},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.mensaje);
    // Each case starts from a freshly registered service, since a case may have deleted it.
    Registrar(carpeta_);
    {
      // The patch is released at the end of this block, before the service state is checked.
      const std::shared_ptr<void> fallo = caso.preparar();
      EXPECT_FALSE(QuitarServicioNativo());
    }
    EXPECT_EQ(lineas_, std::vector<std::string>{caso.mensaje});
    EXPECT_EQ(ServicioQuitado(nombre_), caso.servicioBorrado);
    servicio_.reset();
  }
}

// DeleteService on a service already marked for deletion (another program still holds a handle
// to it) answers 1072: it goes when that handle closes, so the removal counts as done; any other
// refusal does not.
DWORD errorAlBorrar = 0;
// Fails with whatever error the current case stored in errorAlBorrar.
BOOL WINAPI BorrarConError(SC_HANDLE) {
  SetLastError(errorAlBorrar);
  return FALSE;
}

TEST_F(Quitar, UnServicioYaMarcadoParaBorrarseCuentaComoQuitado) {
  struct Caso {
    DWORD error;
    bool quitado;
  } casos[] = {{ERROR_SERVICE_MARKED_FOR_DELETE, true}, {ERROR_ACCESS_DENIED, false}};
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.error);
    Registrar(carpeta_);
    errorAlBorrar = caso.error;
    bool quitado = false;
    {
      auto borrar = INTERCEPTA(DeleteService, &BorrarConError);
      quitado = QuitarServicioNativo();
    }
    EXPECT_EQ(quitado, caso.quitado);
    // The marked-for-deletion case counts as done, so it reports no lines and goes on to remove
    // the rules. The access-denied case stops before the rules and sends a line.
    EXPECT_EQ(lineas_.empty(), caso.quitado);
    EXPECT_EQ(SinReglas(), caso.quitado);
    servicio_.reset();
    // The rules are recreated because a successful case removed them and the next case needs them
    // present.
    SetProtectedCopyRules(nombre_, carpeta_ + L"\\agente\\TaveloraAgente.exe");
  }
}

}  // namespace
}  // namespace tavelora::pruebas
