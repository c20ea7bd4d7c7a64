#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "base/manejadores.h"
#include "base/text.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/producto.h"

namespace tavelora::pruebas {
namespace {

// Waits that prove something does NOT happen: ten of the agent's polls.
constexpr DWORD kSinCambioMs = 1000;
// What the installer gives the agent to reserve its rest.
constexpr DWORD kReservaMs = 4000;

class Agente : public testing::Test {
 protected:
  void SetUp() override { CopiarPrograma(L"TaveloraAgente.exe", carpetaAgente_); }

  void Comportamiento(const std::string& json) const {
    EscribirArchivo(carpetaAgente_ + L"\\comportamiento.json", json);
  }
  [[nodiscard]] std::string Registro() const {
    return Existe(carpetaAgente_ + L"\\agente.log") ? LeerArchivo(carpetaAgente_ + L"\\agente.log")
                                                    : std::string();
  }
  [[nodiscard]] static std::string Pid(const AgenteEnPrueba& agente) {
    return Utf16ToUtf8(DecimalText(agente.pid()));
  }

  InstalacionPrueba instalacion_;
  const std::wstring carpetaAgente_ = instalacion_.carpeta() + L"\\agente";
  const std::wstring copia_ = carpetaAgente_ + L"\\TaveloraAgente.exe";
};

// The installer's lock: manual reset, signalled, under the installation's name.
UniqueHandle CrearCerrojo(const std::wstring& copia, DWORD* error = nullptr) {
  UniqueHandle cerrojo(CreateEventW(nullptr, TRUE, TRUE, NombreCerrojo(copia).c_str()));
  if (error != nullptr) *error = GetLastError();
  return cerrojo;
}

HWND VentanaDe(DWORD pid) {
  struct Busqueda {
    DWORD pid;
    HWND ventana;
  } busqueda{pid, nullptr};
  EnumWindows(
      [](HWND ventana, LPARAM datos) -> BOOL {
        auto* b = reinterpret_cast<Busqueda*>(datos);
        DWORD duenio = 0;
        GetWindowThreadProcessId(ventana, &duenio);
        wchar_t clase[64] = {};
        GetClassNameW(ventana, clase, 64);
        if (duenio != b->pid || std::wstring(clase) != L"TaveloraNativo.Agente") return TRUE;
        b->ventana = ventana;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&busqueda));
  return busqueda.ventana;
}

TEST_F(Agente, PublicaSusEstadosAnotaSuModoYSeCierraAPeticion) {
  struct Caso {
    const wchar_t* modo;
    const char* enRegistro;
    Estado visor;
  } casos[] = {
      {L"--inicio-windows", "iniciado --inicio-windows", Estado::apagado},
      {L"--cuenta-estandar", "iniciado --cuenta-estandar", Estado::apagado},
      {L"--pre-inicio", "iniciado --pre-inicio", Estado::apagado},
      {L"--prueba-instalador10", "iniciado --prueba-instalador10", Estado::apagado},
      {L"--visor", "iniciado --visor", Estado::encendido},
      {nullptr, "iniciado sin modo", Estado::apagado},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.enRegistro);
    AgenteEnPrueba agente(
        copia_, caso.modo ? std::vector<std::wstring>{caso.modo} : std::vector<std::wstring>{});
    ASSERT_TRUE(agente.EsperarListo());
    EXPECT_EQ(LeerEstado(L"ocupado", agente.pid()), Estado::apagado);
    EXPECT_EQ(LeerEstado(L"reservado", agente.pid()), Estado::apagado);
    EXPECT_EQ(LeerEstado(L"visor", agente.pid()), caso.visor);
    EXPECT_NE(Registro().find("agente " + Pid(agente) + ": " + caso.enRegistro), std::string::npos);

    ASSERT_TRUE(agente.PedirCierre());
    DWORD codigo = 99;
    ASSERT_TRUE(agente.EsperarFin(10000, &codigo));
    EXPECT_EQ(codigo, 0u);
    EXPECT_NE(Registro().find("agente " + Pid(agente) + ": cerrado a petición"), std::string::npos);
    // The states go with the process.
    EXPECT_EQ(LeerEstado(L"listo", agente.pid()), Estado::falta);
  }
}

TEST_F(Agente, DejaLeerSusEstadosYSoloLosAdministradoresPidenElCierre) {
  AgenteEnPrueba agente(copia_, {L"--prueba-instalador10"});
  ASSERT_TRUE(agente.EsperarListo());
  struct Caso {
    const wchar_t* tipo;
    bool usuariosLeen;
  } casos[] = {{L"ocupado", true},
               {L"listo", true},
               {L"visor", true},
               {L"reservado", true},
               {L"cerrar", false}};
  for (const Caso& caso : casos) {
    SCOPED_TRACE(Utf16ToUtf8(caso.tipo));
    const std::wstring nombre =
        std::wstring(L"Global\\TaveloraNativo-") + caso.tipo + L"10-" + DecimalText(agente.pid());
    UniqueHandle evento(OpenEventW(READ_CONTROL, FALSE, nombre.c_str()));
    ASSERT_TRUE(evento);
    DWORD necesario = 0;
    GetKernelObjectSecurity(evento.get(), DACL_SECURITY_INFORMATION, nullptr, 0, &necesario);
    std::vector<BYTE> descriptor(necesario);
    ASSERT_TRUE(GetKernelObjectSecurity(evento.get(), DACL_SECURITY_INFORMATION, descriptor.data(),
                                        necesario, &necesario));
    UniqueLocal<LPWSTR> sddl;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, sddl.put(), nullptr));
    const std::wstring texto = sddl.get();
    EXPECT_TRUE(texto.starts_with(L"D:P")) << Utf16ToUtf8(texto);
    EXPECT_NE(texto.find(L";;;SY)"), std::wstring::npos) << Utf16ToUtf8(texto);
    EXPECT_NE(texto.find(L";;;BA)"), std::wstring::npos) << Utf16ToUtf8(texto);
    EXPECT_EQ(texto.find(L"(A;;0x100000;;;BU)") != std::wstring::npos, caso.usuariosLeen)
        << Utf16ToUtf8(texto);
    EXPECT_EQ(texto.find(L";;;WD)"), std::wstring::npos) << Utf16ToUtf8(texto);
  }
}

TEST_F(Agente, ReservaElReposoMientrasDuraElMantenimientoYSueltaElCerrojo) {
  AgenteEnPrueba agente(copia_, {L"--prueba-instalador10"});
  ASSERT_TRUE(agente.EsperarListo());
  for (int mantenimiento = 0; mantenimiento < 2; ++mantenimiento) {
    SCOPED_TRACE(mantenimiento);
    DWORD error = 0;
    UniqueHandle cerrojo = CrearCerrojo(copia_, &error);
    ASSERT_TRUE(cerrojo);
    // The agent must not keep a finished lock alive, or the next installer run is kept out.
    EXPECT_NE(error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(EsperarQue(
        [&] { return LeerEstado(L"reservado", agente.pid()) == Estado::encendido; }, kReservaMs));
    cerrojo.reset();
    EXPECT_TRUE(EsperarQue(
        [&] { return LeerEstado(L"reservado", agente.pid()) == Estado::apagado; }, 5000));
  }
  const std::string registro = Registro();
  EXPECT_NE(registro.find("agente " + Pid(agente) + ": reposo reservado para el mantenimiento"),
            std::string::npos);
  EXPECT_NE(registro.find("agente " + Pid(agente) + ": mantenimiento terminado"),
            std::string::npos);
}

TEST_F(Agente, AtiendeSoloAlCerrojoDeSuPropiaCopiaSinMirarMayusculas) {
  // Started through the same path in other letter case, it is still the same installation.
  std::wstring enMayusculas = copia_;
  for (wchar_t& c : enMayusculas)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  AgenteEnPrueba agente(enMayusculas, {L"--prueba-instalador10"});
  ASSERT_TRUE(agente.EsperarListo());

  UniqueHandle ajeno = CrearCerrojo(instalacion_.carpeta() + L"\\otra\\TaveloraAgente.exe");
  ASSERT_TRUE(ajeno);
  EXPECT_FALSE(EsperarQue([&] { return LeerEstado(L"reservado", agente.pid()) != Estado::apagado; },
                          kSinCambioMs));

  UniqueHandle propio = CrearCerrojo(copia_);
  ASSERT_TRUE(propio);
  EXPECT_TRUE(EsperarQue(
      [&] { return LeerEstado(L"reservado", agente.pid()) == Estado::encendido; }, kReservaMs));
}

TEST_F(Agente, ConAlguienConectadoNoReservaHastaQueSeVa) {
  Comportamiento(R"({"ocupado": true})");
  AgenteEnPrueba agente(copia_, {L"--prueba-instalador10"});
  ASSERT_TRUE(agente.EsperarListo());
  EXPECT_EQ(LeerEstado(L"ocupado", agente.pid()), Estado::encendido);
  UniqueHandle cerrojo = CrearCerrojo(copia_);
  EXPECT_FALSE(EsperarQue([&] { return LeerEstado(L"reservado", agente.pid()) != Estado::apagado; },
                          kSinCambioMs));

  Comportamiento(R"({"ocupado": false})");
  EXPECT_TRUE(
      EsperarQue([&] { return LeerEstado(L"ocupado", agente.pid()) == Estado::apagado; }, 5000));
  EXPECT_TRUE(EsperarQue(
      [&] { return LeerEstado(L"reservado", agente.pid()) == Estado::encendido; }, kReservaMs));
}

TEST_F(Agente, UnComportamientoRotoEnMarchaSeAnotaUnaVezYNoCambiaNada) {
  Comportamiento(R"({"ocupado": true})");
  AgenteEnPrueba agente(copia_, {L"--prueba-instalador10"});
  ASSERT_TRUE(agente.EsperarListo());
  Comportamiento("roto");
  const std::string linea = "agente " + Pid(agente) + ": comportamiento.json no valido.";
  ASSERT_TRUE(EsperarQue([&] { return Registro().find(linea) != std::string::npos; }, 5000));
  Sleep(kSinCambioMs);
  const std::string registro = Registro();
  EXPECT_EQ(registro.find(linea), registro.rfind(linea));
  EXPECT_EQ(LeerEstado(L"ocupado", agente.pid()), Estado::encendido);
}

TEST_F(Agente, CadaComportamientoDePruebaIncumpleSuParte) {
  struct Caso {
    const char* clave;
    bool porArgumento;
  } casos[] = {
      {"ocupado", false},         {"ocupado", true},       {"nuncaListo", false},
      {"nuncaListo", true},       {"nuncaReserva", false}, {"nuncaReserva", true},
      {"ignoraCerrar", false},    {"ignoraCerrar", true},  {"sinEventoOcupado", false},
      {"sinEventoOcupado", true},
  };
  for (const Caso& caso : casos) {
    const std::string clave = caso.clave;
    SCOPED_TRACE(clave + (caso.porArgumento ? " (argumento)" : " (archivo)"));
    DeleteFileW((carpetaAgente_ + L"\\comportamiento.json").c_str());
    std::vector<std::wstring> argumentos = {L"--prueba-instalador10"};
    if (caso.porArgumento)
      argumentos.insert(argumentos.end(), {L"--comportamiento", Utf8ToUtf16(clave)});
    else
      Comportamiento("{\"" + clave + "\": true}");
    AgenteEnPrueba agente(copia_, argumentos);
    // Up and running: the window exists, whatever it says about being ready.
    ASSERT_TRUE(EsperarQue([&] { return VentanaDe(agente.pid()) != nullptr; }, 10000));
    const DWORD pid = agente.pid();

    EXPECT_EQ(LeerEstado(L"ocupado", pid), clave == "sinEventoOcupado" ? Estado::falta
                                           : clave == "ocupado"        ? Estado::encendido
                                                                       : Estado::apagado);
    EXPECT_EQ(EsperarQue([&] { return LeerEstado(L"listo", pid) == Estado::encendido; },
                         clave == "nuncaListo" ? kSinCambioMs : 5000),
              clave != "nuncaListo");
    {
      UniqueHandle cerrojo = CrearCerrojo(copia_);
      const bool reserva = clave != "nuncaReserva" && clave != "ocupado";
      EXPECT_EQ(EsperarQue([&] { return LeerEstado(L"reservado", pid) == Estado::encendido; },
                           reserva ? kReservaMs : kSinCambioMs),
                reserva);
    }
    ASSERT_TRUE(agente.PedirCierre());
    const bool cierra = clave != "ignoraCerrar";
    EXPECT_EQ(agente.EsperarFin(cierra ? 10000 : kSinCambioMs), cierra);
    if (!cierra) {
      TerminateProcess(agente.proceso(), 0);
      ASSERT_TRUE(agente.EsperarFin(5000));
    }
  }
}

TEST_F(Agente, NoArrancaConUnComportamientoOArgumentoQueNoConoce) {
  struct Caso {
    const char* archivo;  // nullptr: none
    std::vector<std::wstring> argumentos;
    const char* motivo;
  } casos[] = {
      {R"({"ocupadx": true})", {}, "no arranca: Comportamiento desconocido: ocupadx"},
      {R"({"ocupado": 1})", {}, "no arranca: comportamiento.json no valido."},
      {"no es json", {}, "no arranca: comportamiento.json no valido."},
      {nullptr,
       {L"--comportamiento", L"quedaIniciando"},
       "no arranca: Comportamiento desconocido: quedaIniciando"},
      {nullptr, {L"--raro"}, "no arranca: Argumento no valido: --raro"},
      {nullptr,
       {L"--inicio-windows", L"--pre-inicio"},
       "no arranca: Argumento no valido: --pre-inicio"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.motivo);
    DeleteFileW((carpetaAgente_ + L"\\comportamiento.json").c_str());
    if (caso.archivo != nullptr) Comportamiento(caso.archivo);
    AgenteEnPrueba agente(copia_, caso.argumentos);
    DWORD codigo = 0;
    ASSERT_TRUE(agente.EsperarFin(10000, &codigo));
    EXPECT_EQ(codigo, 2u);
    EXPECT_NE(Registro().find("agente " + Pid(agente) + ": " + caso.motivo), std::string::npos)
        << Registro();
  }
}

TEST_F(Agente, SuVentanaVieneAlFrenteConElMensajeRegistrado) {
  // Told to ("ventanaMuda"), the agent lets the message pass unanswered and stays hidden.
  for (const bool muda : {false, true}) {
    SCOPED_TRACE(muda ? "ventanaMuda" : "normal");
    std::vector<std::wstring> argumentos = {L"--prueba-instalador10"};
    if (muda) argumentos = {L"--comportamiento", L"ventanaMuda", L"--prueba-instalador10"};
    AgenteEnPrueba agente(copia_, argumentos);
    ASSERT_TRUE(agente.EsperarListo());
    HWND ventana = VentanaDe(agente.pid());
    ASSERT_NE(ventana, nullptr);
    EXPECT_FALSE(IsWindowVisible(ventana));
    const UINT mensaje = RegisterWindowMessageW(L"TaveloraNativo.MostrarVentana.31");
    DWORD_PTR respuesta = 0;
    ASSERT_NE(SendMessageTimeoutW(ventana, mensaje, 0, 0, SMTO_ABORTIFHUNG, 5000, &respuesta), 0);
    EXPECT_EQ(respuesta, muda ? 0u : 31u);
    EXPECT_EQ(IsWindowVisible(ventana) != FALSE, !muda);
  }
}

}  // namespace
}  // namespace tavelora::pruebas
