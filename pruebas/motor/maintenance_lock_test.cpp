#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/errores.h"
#include "base/manejadores.h"
#include "base/text.h"
#include "motor/maintenance_lock.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/mensajes.h"
#include "pruebas/apoyo/procesos.h"
#include "pruebas/apoyo/producto.h"
#include "sustitutos/comun/crear_proceso.h"

namespace tavelora {
namespace {

using pruebas::CarpetaDeLasPruebas;
using pruebas::CarpetaTemporal;
using pruebas::InstalacionPrueba;
using pruebas::MessageOf;

TEST(MaintenanceLockName, IsTheHashOfTheLoweredUtf8OfTheNormalisedPath) {
  struct Caso {
    const wchar_t* copia;
    const wchar_t* nombre;
  } casos[] = {
      {LR"(C:\TaveloraNativo\pruebas-etapa8\TaveloraNativoUacPrueba-0123456789ABCDEF\agente\TaveloraAgente.exe)",
       L"Global\\TaveloraNativo-mantenimiento10-0ec2dab5ad8fc55843441771"},
      // Another spelling of the same file: slashes, a "." step, other letter case.
      {L"c:/taveloranativo/PRUEBAS-ETAPA8/TaveloraNativoUacPrueba-0123456789abcdef/agente/./"
       L"taveloraagente.EXE",
       L"Global\\TaveloraNativo-mantenimiento10-0ec2dab5ad8fc55843441771"},
      // Only ASCII letters are lowered: "Ñ" and "ñ" stay two installations.
      {L"C:\\\u00D1and\u00FA\\agente\\TaveloraAgente.exe",
       L"Global\\TaveloraNativo-mantenimiento10-ef2b88fa413823df3e3d9ae7"},
      {L"C:\\\u00F1and\u00FA\\agente\\TaveloraAgente.exe",
       L"Global\\TaveloraNativo-mantenimiento10-587e81ff8764e370b8061149"},
  };
  for (const Caso& caso : casos)
    EXPECT_EQ(MaintenanceLockName(caso.copia), caso.nombre) << Utf16ToUtf8(caso.copia);
}

std::wstring SddlDe(HANDLE objeto) {
  DWORD necesario = 0;
  GetKernelObjectSecurity(objeto, DACL_SECURITY_INFORMATION, nullptr, 0, &necesario);
  std::vector<BYTE> descriptor(necesario);
  if (!GetKernelObjectSecurity(objeto, DACL_SECURITY_INFORMATION, descriptor.data(), necesario,
                               &necesario))
    return L"(ilegible)";
  UniqueLocal<LPWSTR> sddl;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, sddl.put(), nullptr))
    return L"(ilegible)";
  return sddl.get();
}

class Cerrojo : public testing::Test {
 protected:
  InstalacionPrueba instalacion_;
  const std::wstring copia_ = instalacion_.carpeta() + L"\\agente\\TaveloraAgente.exe";
};

TEST_F(Cerrojo, EsUnEventoConNombreSenaladoYProtegidoQueSeSueltaConElRegistro) {
  const std::wstring nombre = MaintenanceLockName(copia_);
  {
    const MaintenanceLock cerrojo = AcquireMaintenanceLock(copia_);
    UniqueHandle visto(OpenEventW(SYNCHRONIZE | READ_CONTROL, FALSE, nombre.c_str()));
    ASSERT_TRUE(visto);
    // Manual reset and signalled: waiting does not consume it.
    EXPECT_EQ(WaitForSingleObject(visto.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(visto.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(SddlDe(visto.get()), L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100000;;;BU)");
    PSID dueno = nullptr;
    UniqueSecurityDescriptor conDueno;
    ASSERT_EQ(GetSecurityInfo(visto.get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &dueno,
                              nullptr, nullptr, nullptr, conDueno.put()),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(dueno != nullptr && IsWellKnownSid(dueno, WinBuiltinAdministratorsSid));
    DWORD banderas = 0;
    ASSERT_TRUE(GetHandleInformation(cerrojo.event.get(), &banderas));
    EXPECT_EQ(banderas & HANDLE_FLAG_INHERIT, 0u);
  }
  UniqueHandle despues(OpenEventW(SYNCHRONIZE, FALSE, nombre.c_str()));
  EXPECT_FALSE(despues);
}

TEST_F(Cerrojo, UnaSegundaTomaEnElMismoProcesoEstaOcupadaHastaQueSeSuelta) {
  std::optional<MaintenanceLock> primero(AcquireMaintenanceLock(copia_));
  try {
    (void)AcquireMaintenanceLock(copia_);
    ADD_FAILURE() << "the second lock was taken";
  } catch (const InstalacionOcupada10& e) {
    EXPECT_STREQ(e.what(), "Ya hay otra instalación en curso.");
  }
  primero.reset();
  EXPECT_NO_THROW((void)AcquireMaintenanceLock(copia_));
}

// Another installer run, as a process of its own.
struct Toma {
  DWORD codigo;
  std::string salida;
};
Toma TomarEnOtroProceso(const std::wstring& copia, const CarpetaTemporal& carpeta) {
  const std::wstring salida = carpeta / (L"toma-" + pruebas::SufijoAleatorio(8) + L".txt");
  const pruebas::Resultado resultado =
      pruebas::Ejecutar(CarpetaDeLasPruebas() + L"\\tomar_cerrojo.exe", {copia, salida}, 30000);
  EXPECT_TRUE(resultado.terminado);
  return {resultado.codigo, pruebas::Existe(salida) ? pruebas::LeerArchivo(salida) : ""};
}

TEST_F(Cerrojo, DosEjecucionesSobreUnaInstalacionSeExcluyenYLasDeOtraNoSeEstorban) {
  CarpetaTemporal carpeta;
  InstalacionPrueba otra;
  const std::wstring otraCopia = otra.carpeta() + L"\\agente\\TaveloraAgente.exe";

  // The first run holds the lock from a process of its own until told to let go.
  const std::wstring soltar = L"Global\\TaveloraPrueba-soltar-" + pruebas::SufijoAleatorio();
  UniqueHandle evento(CreateEventW(nullptr, TRUE, FALSE, soltar.c_str()));
  ASSERT_TRUE(evento);
  const std::wstring salidaPrimera = carpeta / L"primera.txt";
  std::wstring linea = pruebas::Citar(CarpetaDeLasPruebas() + L"\\tomar_cerrojo.exe") + L" " +
                       pruebas::Citar(copia_) + L" " + pruebas::Citar(salidaPrimera) + L" " +
                       pruebas::Citar(soltar);
  STARTUPINFOW inicio{};
  inicio.cb = sizeof inicio;
  PROCESS_INFORMATION proceso{};
  ASSERT_TRUE(tavelora::sustitutos::CrearProcesoReintentando(nullptr, linea.data(), FALSE, 0,
                                                             nullptr, nullptr, &inicio, &proceso));
  UniqueHandle primera(proceso.hProcess);
  UniqueHandle hilo(proceso.hThread);
  // The file exists from the moment the other process opens it, before its word is written.
  EXPECT_TRUE(pruebas::EsperarQue(
      [&] {
        try {
          return pruebas::Existe(salidaPrimera) && !pruebas::LeerArchivo(salidaPrimera).empty();
        } catch (const std::exception&) {
          return false;  // still being written
        }
      },
      60000));
  ASSERT_EQ(pruebas::LeerArchivo(salidaPrimera), "tomado");

  Toma segunda = TomarEnOtroProceso(copia_, carpeta);
  EXPECT_EQ(segunda.codigo, 170u);
  EXPECT_EQ(segunda.salida, "Ya hay otra instalación en curso.");
  EXPECT_EQ(MessageOf([&] { (void)AcquireMaintenanceLock(copia_); }),
            "Ya hay otra instalación en curso.");

  // Another installation's lock is another name.
  Toma ajena = TomarEnOtroProceso(otraCopia, carpeta);
  EXPECT_EQ(ajena.codigo, 0u);
  EXPECT_EQ(ajena.salida, "tomado");

  SetEvent(evento.get());
  ASSERT_EQ(WaitForSingleObject(primera.get(), 30000), WAIT_OBJECT_0);
  DWORD codigo = 99;
  GetExitCodeProcess(primera.get(), &codigo);
  EXPECT_EQ(codigo, 0u);

  Toma despues = TomarEnOtroProceso(copia_, carpeta);
  EXPECT_EQ(despues.codigo, 0u);
  EXPECT_EQ(despues.salida, "tomado");
}

TEST_F(Cerrojo, SinDescriptorNoSeTomaNada) {
  auto convertir = INTERCEPTA(ConvertStringSecurityDescriptorToSecurityDescriptorW,
                              [](LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG) -> BOOL {
                                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                                return FALSE;
                              });
  try {
    (void)AcquireMaintenanceLock(copia_);
    ADD_FAILURE() << "no exception";
  } catch (const InstalacionOcupada10&) {
    ADD_FAILURE() << "reported as busy";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No se pudo proteger la operación.");
  }
  UniqueHandle evento(OpenEventW(SYNCHRONIZE, FALSE, MaintenanceLockName(copia_).c_str()));
  EXPECT_FALSE(evento);
}

// An object that cannot be created counts as another run's, unless it refuses the
// Administrators, whom every installer's descriptor lets in: then someone else made it.
TEST_F(Cerrojo, UnEventoQueNoSePuedeCrearCuentaComoOcupadoOAjenoSiNiegaElPaso) {
  static DWORD error;
  auto crear = INTERCEPTA(CreateEventW, [](LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR) -> HANDLE {
    SetLastError(error);
    return nullptr;
  });
  const struct {
    DWORD error;
    const char* mensaje;
  } casos[] = {
      {ERROR_INVALID_HANDLE, "Ya hay otra instalación en curso."},
      {ERROR_ACCESS_DENIED,
       "El bloqueo de la instalación lo creó un programa sin permisos de administrador; no se "
       "instala ni se quita."},
  };
  for (const auto& caso : casos) {
    error = caso.error;
    EXPECT_EQ(MessageOf([&] { (void)AcquireMaintenanceLock(copia_); }), caso.mensaje);
  }
}

// A finished run's event stays as long as anyone keeps it open, and every user may open it to
// wait on it: that keeps no later run out. The installers' exclusion is one no user can open.
TEST_F(Cerrojo, UnUsuarioQueRetieneElEventoNoDejaFueraALaSiguienteEjecucion) {
  const std::wstring nombre = MaintenanceLockName(copia_);
  UniqueHandle retenido;
  {
    const MaintenanceLock cerrojo = AcquireMaintenanceLock(copia_);
    retenido.reset(OpenEventW(SYNCHRONIZE, FALSE, nombre.c_str()));
    ASSERT_TRUE(retenido);
    UniqueHandle exclusion(OpenEventW(READ_CONTROL, FALSE, InstallerExclusionName(copia_).c_str()));
    ASSERT_TRUE(exclusion);
    EXPECT_EQ(SddlDe(exclusion.get()), L"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
  }
  EXPECT_EQ(InstallerExclusionName(copia_).substr(0, 35), L"Global\\TaveloraNativo-instalador10-");
  EXPECT_EQ(InstallerExclusionName(copia_).substr(35), nombre.substr(38));
  {
    const MaintenanceLock otra = AcquireMaintenanceLock(copia_);
    EXPECT_EQ(WaitForSingleObject(otra.event.get(), 0), WAIT_OBJECT_0);
    // The agents still see maintenance through the event they had.
    EXPECT_EQ(WaitForSingleObject(retenido.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(MessageOf([&] { (void)AcquireMaintenanceLock(copia_); }),
              "Ya hay otra instalación en curso.");
  }
}

}  // namespace
}  // namespace tavelora

namespace tavelora {
namespace {

// A name taken first by another process, with the given owner: only an exclusion that an
// administrator or SYSTEM created counts as a run in progress; an agents' event they created is
// a finished run's, taken over; either one made by anyone else is reported as such.
TEST_F(Cerrojo, ElDuenoDeUnEventoYaCreadoDecideSiEsOtraInstalacionOUnProgramaAjeno) {
  struct Caso {
    const wchar_t* dueno;
    bool exclusion;  // the installers' exclusion, else the agents' event
    bool ocupado;
    const char* mensaje;
  };
  const Caso casos[] = {
      {L"BA", true, true, "Ya hay otra instalación en curso."},
      {L"SY", true, true, "Ya hay otra instalación en curso."},
      {L"S-1-5-21-0-0-0-1000", true, false,
       "El bloqueo de la instalación lo creó un programa sin permisos de administrador; no se "
       "instala ni se quita."},
      {L"BU", true, false,
       "El bloqueo de la instalación lo creó un programa sin permisos de administrador; no se "
       "instala ni se quita."},
      {L"BA", false, false, ""},
      {L"SY", false, false, ""},
      {L"S-1-5-21-0-0-0-1000", false, false,
       "El bloqueo de la instalación lo creó un programa sin permisos de administrador; no se "
       "instala ni se quita."},
      {L"BU", false, false,
       "El bloqueo de la instalación lo creó un programa sin permisos de administrador; no se "
       "instala ni se quita."},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(testing::Message() << Utf16ToUtf8(caso.dueno) << " " << caso.exclusion);
    UniqueSecurityDescriptor descriptor;
    const std::wstring sddl = std::wstring(L"O:") + caso.dueno + L"D:P(A;;GA;;;WD)";
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     descriptor.put(), nullptr));
    SECURITY_ATTRIBUTES atributos{sizeof atributos, descriptor.get(), FALSE};
    const std::wstring nombre =
        caso.exclusion ? InstallerExclusionName(copia_) : MaintenanceLockName(copia_);
    UniqueHandle ajeno(CreateEventW(&atributos, TRUE, TRUE, nombre.c_str()));
    ASSERT_TRUE(ajeno);
    ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    bool ocupado = false;
    std::string mensaje;
    try {
      (void)AcquireMaintenanceLock(copia_);
    } catch (const InstalacionOcupada10& e) {
      ocupado = true;
      mensaje = e.what();
    } catch (const std::runtime_error& e) {
      mensaje = e.what();
    }
    EXPECT_EQ(ocupado, caso.ocupado);
    EXPECT_EQ(mensaje, caso.mensaje);
  }
}

// An owner that cannot be read proves nothing: the run reports a busy installation, as before.
TEST_F(Cerrojo, UnDuenoIlegibleCuentaComoOtraInstalacion) {
  UniqueSecurityDescriptor descriptor;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"O:S-1-5-21-0-0-0-1000D:P(A;;GA;;;WD)", SDDL_REVISION_1, descriptor.put(), nullptr));
  SECURITY_ATTRIBUTES atributos{sizeof atributos, descriptor.get(), FALSE};
  UniqueHandle ajeno(CreateEventW(&atributos, TRUE, TRUE, InstallerExclusionName(copia_).c_str()));
  ASSERT_TRUE(ajeno);
  auto leer = INTERCEPTA(GetSecurityInfo,
                         [](HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*, PACL*,
                            PACL*, PSECURITY_DESCRIPTOR*) -> DWORD { return ERROR_ACCESS_DENIED; });
  try {
    (void)AcquireMaintenanceLock(copia_);
    ADD_FAILURE() << "the lock was taken";
  } catch (const InstalacionOcupada10& e) {
    EXPECT_STREQ(e.what(), "Ya hay otra instalación en curso.");
  }
}

}  // namespace
}  // namespace tavelora
