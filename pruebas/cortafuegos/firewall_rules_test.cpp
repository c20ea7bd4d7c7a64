#include <gtest/gtest.h>

#include <windows.h>
#include <netfw.h>
#include <wrl/client.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/manejadores.h"
#include "cortafuegos/firewall_rules.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/mensajes.h"
#include "pruebas/cortafuegos/apoyo_cortafuegos.h"

namespace tavelora::pruebas {
namespace {

using Microsoft::WRL::ComPtr;

// Each test its own base name, as a test installation's service name, and no rule left behind.
class Reglas : public testing::Test {
 protected:
  void TearDown() override { BorrarReglasQueEmpiezan(base_); }

  const std::wstring base_ = L"TaveloraNativoUacPrueba-" + SufijoAleatorio();
  const std::wstring udp_ = base_ + L" (UDP)";
  const std::wstring tcp_ = base_ + L" (TCP)";
  const std::wstring copia_ =
      L"C:\\TaveloraNativo\\pruebas-etapa8\\" + base_ + L"\\agente\\TaveloraAgente.exe";
};

TEST_F(Reglas, CreaLasDosConCadaPropiedadDeLaTabla) {
  SetProtectedCopyRules(base_, copia_);
  for (const auto& [nombre, protocolo] : {std::pair{udp_, 17L}, std::pair{tcp_, 6L}}) {
    SCOPED_TRACE(std::string(nombre.begin(), nombre.end()));
    const std::optional<ReglaLeida> regla = LeerRegla(nombre);
    ASSERT_TRUE(regla);
    EXPECT_EQ(regla->nombre, nombre);
    EXPECT_EQ(regla->aplicacion, copia_);
    EXPECT_EQ(regla->protocolo, protocolo);
    EXPECT_EQ(regla->direccion, NET_FW_RULE_DIR_IN);
    EXPECT_EQ(regla->perfiles, 0x7FFFFFFF);
    EXPECT_EQ(regla->accion, NET_FW_ACTION_ALLOW);
    EXPECT_EQ(regla->direccionesLocales, L"*");
    EXPECT_EQ(regla->direccionesRemotas, L"*");
    EXPECT_EQ(regla->puertosLocales, L"*");
    EXPECT_EQ(regla->puertosRemotos, L"*");
    EXPECT_EQ(regla->tiposInterfaz, L"All");
    EXPECT_FALSE(regla->cruceBorde);
    EXPECT_TRUE(regla->activa);
    EXPECT_EQ(regla->servicio, L"");
    EXPECT_EQ(regla->descripcion, L"");
    EXPECT_EQ(regla->grupo, L"");
    // Kept where Windows keeps it, in its form.
    const std::vector<ReglaAlmacenada> guardadas = Almacenadas(nombre);
    ASSERT_EQ(guardadas.size(), 1u);
    EXPECT_EQ(guardadas[0].texto, L"v2.30|Action=Allow|Active=TRUE|Dir=In|Protocol=" +
                                      std::to_wstring(protocolo) + L"|App=" + copia_ + L"|Name=" +
                                      nombre + L"|");
  }
}

TEST_F(Reglas, EscribirDosVecesActualizaEnSuSitioYApuntaAlNuevoPrograma) {
  SetProtectedCopyRules(base_, L"C:\\otro\\Programa.exe");
  const std::wstring idUdp = Almacenadas(udp_).at(0).id;
  const std::wstring idTcp = Almacenadas(tcp_).at(0).id;
  SetProtectedCopyRules(base_, copia_);
  const std::vector<ReglaAlmacenada> udp = Almacenadas(udp_);
  const std::vector<ReglaAlmacenada> tcp = Almacenadas(tcp_);
  ASSERT_EQ(udp.size(), 1u);
  ASSERT_EQ(tcp.size(), 1u);
  EXPECT_EQ(udp[0].id, idUdp);
  EXPECT_EQ(tcp[0].id, idTcp);
  EXPECT_EQ(LeerRegla(udp_)->aplicacion, copia_);
  EXPECT_EQ(LeerRegla(tcp_)->aplicacion, copia_);
}

TEST_F(Reglas, UnaReglaLigadaAUnServicioSeSustituyePorUnaSinServicio) {
  AnadirRegla(udp_, copia_, L"AlgunServicio");
  const std::wstring idAntes = Almacenadas(udp_).at(0).id;
  SetProtectedCopyRules(base_, copia_);
  const std::vector<ReglaAlmacenada> udp = Almacenadas(udp_);
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_NE(udp[0].id, idAntes);
  EXPECT_EQ(LeerRegla(udp_)->servicio, L"");
  EXPECT_TRUE(LeerRegla(udp_)->activa);
}

TEST_F(Reglas, QuitaLasDosYQuitarLasQueNoEstanNoEsError) {
  SetProtectedCopyRules(base_, copia_);
  RemoveProtectedCopyRules(base_);
  EXPECT_TRUE(Almacenadas(udp_).empty());
  EXPECT_TRUE(Almacenadas(tcp_).empty());
  EXPECT_NO_THROW(RemoveProtectedCopyRules(base_));
}

int llamadasCom = 0;
HRESULT WINAPI ContarIniciar(LPVOID, DWORD) {
  ++llamadasCom;
  return E_UNEXPECTED;
}
HRESULT WINAPI ContarCrear(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*) {
  ++llamadasCom;
  return E_UNEXPECTED;
}

TEST(NombreDeRegla, UnNombreAjenoSeRechazaSinTocarElCortafuegos) {
  llamadasCom = 0;
  auto iniciar = INTERCEPTA(CoInitializeEx, &ContarIniciar);
  auto crear = INTERCEPTA(CoCreateInstance, &ContarCrear);
  for (const wchar_t* nombre :
       {L"Tavelora nativo", L"tavelora nativo (copia protegida)", L"taveloraNativoUacPrueba-1",
        L"TaveloraNativoUacprueba-1", L"TaveloraNativoUacPrueba", L"", L"Otra regla (UDP)"}) {
    SCOPED_TRACE(std::string(nombre, nombre + wcslen(nombre)));
    EXPECT_EQ(MessageOf([&] { SetProtectedCopyRules(nombre, L"C:\\x.exe"); }),
              "Regla de cortafuegos ajena a Tavelora nativo.");
    EXPECT_EQ(MessageOf([&] { RemoveProtectedCopyRules(nombre); }),
              "Regla de cortafuegos ajena a Tavelora nativo.");
  }
  EXPECT_EQ(llamadasCom, 0);
  EXPECT_NO_THROW(CheckOwnRuleName(L"Tavelora nativo (copia protegida)"));
  EXPECT_NO_THROW(CheckOwnRuleName(L"TaveloraNativoUacPrueba-0123abcd"));
}

TEST_F(Reglas, EnUnApartamentoMonohiloFuncionaYLoDejaComoEstaba) {
  HRESULT despues = E_FAIL;
  HRESULT multihilo = E_FAIL;
  std::string fallo;
  std::thread hilo([&] {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return;
    try {
      SetProtectedCopyRules(base_, copia_);
      RemoveProtectedCopyRules(base_);
    } catch (const std::exception& e) {
      fallo = e.what();
    }
    despues = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // S_FALSE: still one
    if (SUCCEEDED(despues)) CoUninitialize();
    multihilo = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(multihilo)) CoUninitialize();
    CoUninitialize();
  });
  hilo.join();
  EXPECT_EQ(fallo, "");
  EXPECT_EQ(despues, S_FALSE);
  EXPECT_EQ(multihilo, RPC_E_CHANGED_MODE);
}

TEST_F(Reglas, SinComPreviaLaSesionLoDejaSinIniciar) {
  HRESULT despues = E_FAIL;
  std::thread hilo([&] {
    SetProtectedCopyRules(base_, copia_);
    despues = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // S_OK: nothing was left
    if (SUCCEEDED(despues)) CoUninitialize();
  });
  hilo.join();
  EXPECT_EQ(despues, S_OK);
}

HRESULT WINAPI IniciarSinMemoria(LPVOID, DWORD) {
  return E_OUTOFMEMORY;
}

TEST_F(Reglas, UnaComQueNoSeIniciaSeDiceComoHr) {
  auto iniciar = INTERCEPTA(CoInitializeEx, &IniciarSinMemoria);
  EXPECT_EQ(MessageOf([&] { SetProtectedCopyRules(base_, copia_); }),
            "No se pudo consultar o actualizar el cortafuegos en hr (HRESULT 2147942414).");
}

// Each failing call of the firewall, reached through the real COM path, names its operation.
TEST_F(Reglas, CadaLlamadaFallidaDiceCualFue) {
  struct Caso {
    const wchar_t* pedido;
    bool reglasPrevias;    // both rules exist already
    bool ligadaAServicio;  // the UDP rule exists, bound to a service
    bool quitar;           // RemoveProtectedCopyRules instead of SetProtectedCopyRules
    const char* operacion;
  } casos[] = {
      {L"CrearPolitica=0x80070005", false, false, false,
       "CoCreateInstance(__uuidof(NetFwPolicy2),nullptr,CLSCTX_INPROC_SERVER,__uuidof("
       "INetFwPolicy2),reinterpret_cast<void**>(&politica.p))"},
      {L"get_Rules=0x80070005", false, false, false, "politica->get_Rules(&reglas.p)"},
      {L"Item=0x80070005", false, false, false, "encontrada"},
      {L"get_ServiceName=0x80070005", true, false, false, "regla->get_ServiceName(&servicio)"},
      {L"Remove=0x80070005", false, true, false, "r.reglas->Remove(n.get())"},
      {L"CrearRegla=0x80070005", false, false, false,
       "CoCreateInstance(__uuidof(NetFwRule),nullptr,CLSCTX_INPROC_SERVER,__uuidof(INetFwRule),"
       "reinterpret_cast<void**>(&regla.p))"},
      {L"put_Enabled=0x80070005@1", false, false, false, "regla->put_Enabled(VARIANT_FALSE)"},
      {L"put_Name=0x80070005", false, false, false, "regla->put_Name(n.get())"},
      {L"put_ApplicationName=0x80070005", false, false, false,
       "regla->put_ApplicationName(exe.get())"},
      {L"put_Protocol=0x80070005", false, false, false, "regla->put_Protocol(protocolo)"},
      {L"put_Direction=0x80070005", false, false, false,
       "regla->put_Direction(NET_FW_RULE_DIR_IN)"},
      {L"put_Profiles=0x80070005", false, false, false, "regla->put_Profiles(NET_FW_PROFILE2_ALL)"},
      {L"put_Action=0x80070005", false, false, false, "regla->put_Action(NET_FW_ACTION_ALLOW)"},
      {L"put_LocalAddresses=0x80070005", false, false, false,
       "regla->put_LocalAddresses(todas.get())"},
      {L"put_RemoteAddresses=0x80070005", false, false, false,
       "regla->put_RemoteAddresses(todas.get())"},
      {L"put_LocalPorts=0x80070005", false, false, false, "regla->put_LocalPorts(todas.get())"},
      {L"put_RemotePorts=0x80070005", false, false, false, "regla->put_RemotePorts(todas.get())"},
      {L"put_InterfaceTypes=0x80070005", false, false, false,
       "regla->put_InterfaceTypes(interfaces.get())"},
      {L"put_EdgeTraversal=0x80070005", false, false, false,
       "regla->put_EdgeTraversal(VARIANT_FALSE)"},
      {L"put_Enabled=0x80070005@2", false, false, false, "regla->put_Enabled(VARIANT_TRUE)"},
      {L"Add=0x80070005", false, false, false, "r.reglas->Add(regla.p)"},
      {L"Remove=0x80070005", true, false, true, "hr"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.operacion);
    BorrarReglasQueEmpiezan(base_);
    if (caso.reglasPrevias) SetProtectedCopyRules(base_, copia_);
    if (caso.ligadaAServicio) AnadirRegla(udp_, copia_, L"AlgunServicio");
    FalloCortafuegos fallo(caso.pedido);
    const std::string mensaje = MessageOf([&] {
      if (caso.quitar)
        RemoveProtectedCopyRules(base_);
      else
        SetProtectedCopyRules(base_, copia_);
    });
    EXPECT_EQ(mensaje, std::string("No se pudo consultar o actualizar el cortafuegos en ") +
                           caso.operacion + " (HRESULT 2147942405).");
  }
}

TEST_F(Reglas, NadaSeDeshaceTrasUnFallo) {
  {
    // The TCP rule fails after the UDP rule was written: the UDP rule stays.
    FalloCortafuegos fallo(L"put_Name=0x80070005@2");
    EXPECT_NE(MessageOf([&] { SetProtectedCopyRules(base_, copia_); }), "(no exception)");
  }
  ASSERT_TRUE(LeerRegla(udp_));
  EXPECT_TRUE(LeerRegla(udp_)->activa);
  EXPECT_FALSE(LeerRegla(tcp_));
  {
    // An existing rule that fails half-way through its properties stays disabled.
    FalloCortafuegos fallo(L"put_Action=0x80070005@1");
    EXPECT_NE(MessageOf([&] { SetProtectedCopyRules(base_, L"C:\\nuevo.exe"); }), "(no exception)");
  }
  ASSERT_TRUE(LeerRegla(udp_));
  EXPECT_FALSE(LeerRegla(udp_)->activa);
}

// What the later clean-up of the older edition relies on: counting, enumeration and removal of
// one rule per call, across rules that share a name.
TEST_F(Reglas, ElSustitutoEnumeraCuentaYQuitaDeUnaEnUna) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    ComPtr<INetFwPolicy2> politica;
    ASSERT_EQ(CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER,
                               IID_PPV_ARGS(&politica)),
              S_OK);
    ComPtr<INetFwRules> reglas;
    ASSERT_EQ(politica->get_Rules(&reglas), S_OK);
    LONG antes = 0;
    ASSERT_EQ(reglas->get_Count(&antes), S_OK);
    AnadirRegla(udp_, L"C:\\uno.exe", L"");
    AnadirRegla(udp_, L"", L"");
    LONG despues = 0;
    ASSERT_EQ(reglas->get_Count(&despues), S_OK);
    EXPECT_EQ(despues, antes + 2);

    ComPtr<IUnknown> enumeracion;
    ASSERT_EQ(reglas->get__NewEnum(&enumeracion), S_OK);
    ComPtr<IEnumVARIANT> elementos;
    ASSERT_EQ(enumeracion.As(&elementos), S_OK);
    std::vector<std::wstring> aplicaciones;
    VARIANT elemento;
    ULONG dados = 0;
    while (elementos->Next(1, &elemento, &dados) == S_OK && dados == 1) {
      ComPtr<INetFwRule> regla;
      if (V_VT(&elemento) == VT_DISPATCH &&
          SUCCEEDED(V_DISPATCH(&elemento)->QueryInterface(IID_PPV_ARGS(&regla)))) {
        UniqueBstr nombre;
        UniqueBstr aplicacion;
        regla->get_Name(nombre.put());
        regla->get_ApplicationName(aplicacion.put());
        if (nombre && udp_ == nombre.get())
          aplicaciones.push_back(aplicacion ? aplicacion.get() : L"");
      }
      VariantClear(&elemento);
    }
    std::sort(aplicaciones.begin(), aplicaciones.end());
    EXPECT_EQ(aplicaciones, (std::vector<std::wstring>{L"", L"C:\\uno.exe"}));

    UniqueBstr nombre(SysAllocString(udp_.c_str()));
    EXPECT_EQ(reglas->Remove(nombre.get()), S_OK);
    EXPECT_EQ(Almacenadas(udp_).size(), 1u);
    EXPECT_EQ(reglas->Remove(nombre.get()), S_OK);
    EXPECT_EQ(reglas->Remove(nombre.get()), static_cast<HRESULT>(0x80070002));
  }
  CoUninitialize();
}

}  // namespace
}  // namespace tavelora::pruebas
