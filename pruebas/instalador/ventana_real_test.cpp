// The real installer run interactively, as by a person who double-clicks it: the progress window
// as that person sees it, the final messages and the exit codes. These tests run only in a
// prefix of their own (TAVELORA_PREFIJO_PROPIO), where no agent of another test can answer the
// installer's request to show its window.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
#include <oleacc.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/manejadores.h"
#include "base/text.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/producto.h"
#include "pruebas/instalacion/apoyo_instalacion.h"

namespace tavelora::pruebas {
namespace {

constexpr DWORD kLimiteMs = 180000;
constexpr COLORREF kRelleno = RGB(11, 127, 149);
constexpr COLORREF kPista = RGB(220, 227, 232);

const wchar_t kPrimeraPregunta[] = L"\u00bfQuitar Tavelora de este equipo?";
const wchar_t kInstalado[] =
    L"Tavelora qued\u00f3 instalado. \u00c1brelo desde el men\u00fa Inicio \u2192 Tavelora.";

struct Cuadro {
  std::wstring texto;
  bool conVentana;  // the progress window was still there when the box came
};

// The window as a screen reader reads it from its own process, through Active Accessibility.
struct Leido {
  HRESULT hallado = E_FAIL;
  std::wstring nombre;
  LONG rol = -1;
  LONG hijos = -1;
  LONG rolBarra = -1;
  std::wstring nombreBarra;
  std::wstring valorBarra;
  RECT barra{};  // on the screen: the bar with its caption line
};

std::wstring TextoDe(IAccessible* objeto, LONG hijo,
                     HRESULT (STDMETHODCALLTYPE IAccessible::*leer)(VARIANT, BSTR*)) {
  VARIANT id;
  id.vt = VT_I4;
  id.lVal = hijo;
  BSTR texto = nullptr;
  if (FAILED((objeto->*leer)(id, &texto)) || texto == nullptr) return L"(nada)";
  std::wstring valor(texto, SysStringLen(texto));
  SysFreeString(texto);
  return valor;
}

LONG RolDe(IAccessible* objeto, LONG hijo) {
  VARIANT id;
  id.vt = VT_I4;
  id.lVal = hijo;
  VARIANT rol;
  VariantInit(&rol);
  if (FAILED(objeto->get_accRole(id, &rol)) || rol.vt != VT_I4) return -1;
  return rol.lVal;
}

// "0 %" to "100 %", as the window paints its percentage.
bool EsPorcentaje(const std::wstring& texto) {
  const std::size_t espacio = texto.find(L' ');
  if (espacio == 0 || espacio > 3 || texto.substr(espacio) != L" %") return false;
  return std::all_of(texto.begin(), texto.begin() + static_cast<std::ptrdiff_t>(espacio),
                     [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

Leido LeerComoLectorDePantalla(HWND ventana) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  Leido leido;
  IAccessible* cliente = nullptr;
  leido.hallado =
      AccessibleObjectFromWindow(ventana, static_cast<DWORD>(OBJID_CLIENT), __uuidof(IAccessible),
                                 reinterpret_cast<void**>(&cliente));
  if (SUCCEEDED(leido.hallado) && cliente != nullptr) {
    leido.nombre = TextoDe(cliente, CHILDID_SELF, &IAccessible::get_accName);
    leido.rol = RolDe(cliente, CHILDID_SELF);
    cliente->get_accChildCount(&leido.hijos);
    leido.rolBarra = RolDe(cliente, 1);
    leido.nombreBarra = TextoDe(cliente, 1, &IAccessible::get_accName);
    leido.valorBarra = TextoDe(cliente, 1, &IAccessible::get_accValue);
    VARIANT barra;
    barra.vt = VT_I4;
    barra.lVal = 1;
    long izquierda = 0, arriba = 0, ancho = 0, alto = 0;
    if (SUCCEEDED(cliente->accLocation(&izquierda, &arriba, &ancho, &alto, barra)))
      leido.barra = RECT{izquierda, arriba, izquierda + ancho, arriba + alto};
    cliente->Release();
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return leido;
}

// What a person saw during one run.
struct Visto {
  DWORD codigo = 0;
  bool terminado = false;
  bool ventana = false;
  std::wstring clase;
  std::wstring texto;
  LONG_PTR estilo = 0;
  LONG_PTR estiloExtendido = 0;
  RECT cliente{};
  RECT marco{};
  RECT trabajo{};
  bool sigueTrasCerrar = false;
  bool sigueTrasAltF4 = false;
  COLORREF finDeBarraAlPrincipio = CLR_INVALID;
  bool barraLlena = false;
  Leido leido;  // by a screen reader, while the window worked
  std::vector<Cuadro> cuadros;
};

int Ppp() {
  HDC pantalla = GetDC(nullptr);
  const int ppp = GetDeviceCaps(pantalla, LOGPIXELSY);
  ReleaseDC(nullptr, pantalla);
  return std::max(96, ppp);
}

// The colour on the screen at the right end of the window's bar, inside its rounded cap; `bajada`
// is how far larger text pushed the bar down.
COLORREF FinDeBarra(HWND ventana, int bajada) {
  RECT cliente{};
  GetClientRect(ventana, &cliente);
  POINT punto{cliente.right - MulDiv(24 + 5, Ppp(), 96), MulDiv(100 + 4, Ppp(), 96) + bajada};
  ClientToScreen(ventana, &punto);
  HDC pantalla = GetDC(nullptr);
  const COLORREF color = GetPixel(pantalla, punto.x, punto.y);
  ReleaseDC(nullptr, pantalla);
  return color;
}

void Inspeccionar(HWND ventana, Visto& visto) {
  visto.ventana = true;
  wchar_t texto[256] = {};
  GetClassNameW(ventana, texto, 256);
  visto.clase = texto;
  GetWindowTextW(ventana, texto, 256);
  visto.texto = texto;
  visto.estilo = GetWindowLongPtrW(ventana, GWL_STYLE);
  visto.estiloExtendido = GetWindowLongPtrW(ventana, GWL_EXSTYLE);
  GetClientRect(ventana, &visto.cliente);
  GetWindowRect(ventana, &visto.marco);
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &visto.trabajo, 0);
  DWORD_PTR respuesta = 0;
  SendMessageTimeoutW(ventana, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 5000, &respuesta);
  visto.sigueTrasCerrar = IsWindow(ventana) != FALSE;
  // Alt+F4 reaches a window as this system command.
  SendMessageTimeoutW(ventana, WM_SYSCOMMAND, SC_CLOSE, 0, SMTO_ABORTIFHUNG, 5000, &respuesta);
  visto.sigueTrasAltF4 = IsWindow(ventana) != FALSE;
}

// Watches the run until the installer ends: looks at the progress window while it is there and
// answers each box with the next button (OK when the list is used up).
Visto Mirar(HANDLE proceso, std::vector<int> botones, COLORREF relleno) {
  Visto visto;
  const UniqueHandle propio(proceso);
  HWND ultimoCuadro = nullptr;
  ULONGLONG vistaDesde = 0;
  int bajada = 0;
  const ULONGLONG fin = GetTickCount64() + kLimiteMs;
  for (;;) {
    visto.terminado = WaitForSingleObject(proceso, 10) == WAIT_OBJECT_0;
    HWND ventana = FindWindowW(L"TaveloraNativo.Instalar10", nullptr);
    if (ventana != nullptr) {
      if (!visto.ventana) {
        Inspeccionar(ventana, visto);
        vistaDesde = GetTickCount64();
      }
      if (visto.finDeBarraAlPrincipio == CLR_INVALID && GetTickCount64() >= vistaDesde + 200) {
        visto.leido = LeerComoLectorDePantalla(ventana);
        // Where the screen reader says the bar is, against where it is at the default text size.
        POINT origen{0, 0};
        ClientToScreen(ventana, &origen);
        if (visto.leido.barra.bottom > visto.leido.barra.top)
          bajada = visto.leido.barra.top - origen.y - MulDiv(100, Ppp(), 96);
        visto.finDeBarraAlPrincipio = FinDeBarra(ventana, bajada);
      }
      if (FinDeBarra(ventana, bajada) == relleno) visto.barraLlena = true;
    }
    HWND cuadro = FindWindowW(L"#32770", L"Tavelora");
    if (cuadro != nullptr && cuadro != ultimoCuadro) {
      wchar_t texto[4096] = {};
      GetDlgItemTextW(cuadro, 0xFFFF, texto, 4096);
      visto.cuadros.push_back({texto, ventana != nullptr && IsWindow(ventana)});
      const int boton = botones.empty() ? IDOK : botones.front();
      if (!botones.empty()) botones.erase(botones.begin());
      PostMessageW(cuadro, WM_COMMAND, MAKEWPARAM(boton, BN_CLICKED), 0);
      ultimoCuadro = cuadro;
    }
    if (visto.terminado) break;
    if (GetTickCount64() >= fin) {
      TerminateProcess(proceso, 99);
      break;
    }
  }
  GetExitCodeProcess(proceso, &visto.codigo);
  return visto;
}

class VentanaReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TAVELORA_PREFIJO_PROPIO") == nullptr)
      GTEST_SKIP() << "only in a prefix of its own (instalador_ventana_real)";
    if (const char* ppp = std::getenv("TAVELORA_PPP")) {
      ASSERT_EQ(Ppp(), std::atoi(ppp));
    }
  }

  Visto Interactiva(const std::vector<std::wstring>& opciones, std::vector<int> botones,
                    COLORREF relleno = kRelleno) {
    const HANDLE proceso = inst.Lanzar(Instalador::actual, opciones, /*silenciosa=*/false);
    if (proceso == nullptr) {
      ADD_FAILURE() << "the installer did not start";
      return {};
    }
    return Mirar(proceso, std::move(botones), relleno);
  }

  std::string UltimaLinea() {
    const std::vector<std::string> lineas = LineasDe(inst.registro());
    return lineas.empty() ? std::string() : lineas.back();
  }

  InstalacionReal inst;
};

// A first install as a person sees it: the window, its size at the screen's resolution, centred,
// deaf to Alt+F4 while it works, the full bar, then the message that the product is installed
// (no agent runs yet to show its own window).
TEST_F(VentanaReal, PrimeraInstalacionInteractiva) {
  const Visto visto = Interactiva({}, {});
  ASSERT_TRUE(visto.terminado);
  EXPECT_EQ(visto.codigo, 0u) << UltimaLinea();
  ASSERT_TRUE(visto.ventana);
  const int ppp = Ppp();
  EXPECT_EQ(visto.clase, L"TaveloraNativo.Instalar10");
  EXPECT_EQ(visto.texto, L"Tavelora");
  constexpr LONG_PTR kAspecto = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME |
                                WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_CHILD;
  EXPECT_EQ(visto.estilo & kAspecto, WS_POPUP | WS_CAPTION);
  EXPECT_NE(visto.estiloExtendido & WS_EX_APPWINDOW, 0);
  EXPECT_EQ(visto.cliente.right - visto.cliente.left, MulDiv(420, ppp, 96));
  EXPECT_EQ(visto.cliente.bottom - visto.cliente.top, MulDiv(150, ppp, 96));
  const LONG ancho = visto.marco.right - visto.marco.left;
  const LONG alto = visto.marco.bottom - visto.marco.top;
  EXPECT_EQ(visto.marco.left,
            visto.trabajo.left + (visto.trabajo.right - visto.trabajo.left - ancho) / 2);
  EXPECT_EQ(visto.marco.top,
            visto.trabajo.top + (visto.trabajo.bottom - visto.trabajo.top - alto) / 2);
  EXPECT_TRUE(visto.sigueTrasCerrar);
  EXPECT_TRUE(visto.sigueTrasAltF4);
  EXPECT_EQ(visto.finDeBarraAlPrincipio, kPista);
  EXPECT_TRUE(visto.barraLlena);
  // A screen reader in its own process hears the window: its name, one progress bar named by
  // one of the install's captions, at a percentage.
  EXPECT_EQ(visto.leido.hallado, S_OK);
  EXPECT_EQ(visto.leido.nombre, L"Tavelora");
  EXPECT_EQ(visto.leido.rol, ROLE_SYSTEM_CLIENT);
  EXPECT_EQ(visto.leido.hijos, 1);
  EXPECT_EQ(visto.leido.rolBarra, ROLE_SYSTEM_PROGRESSBAR);
  EXPECT_THAT(visto.leido.nombreBarra,
              ::testing::AnyOf(L"Descomprimiendo\u2026", L"Copiando los archivos\u2026",
                               L"Cerrando la versi\u00f3n anterior\u2026",
                               L"Poniendo el servicio de Tavelora\u2026"));
  EXPECT_TRUE(EsPorcentaje(visto.leido.valorBarra)) << Utf16ToUtf8(visto.leido.valorBarra);
  ASSERT_EQ(visto.cuadros.size(), 1u);
  EXPECT_EQ(visto.cuadros[0].texto, kInstalado);
  EXPECT_FALSE(visto.cuadros[0].conVentana);
  EXPECT_TRUE(Existe(inst.copia()));
  EXPECT_TRUE(Contiene(LineasDe(inst.registro()), "actualización: puesta 0.19.67.0"));
}

// A user who reads the screen in high contrast at the largest text size (ventana_real.sh gives
// the prefix that message font; the launcher's stand-in reports high contrast on): the window is
// larger, paints its track in the window colour and its fill in the highlight colour, and a
// screen reader still finds its bar.
TEST_F(VentanaReal, AltoContrasteYTextoGrande) {
  if (std::getenv("TAVELORA_TEXTO_GRANDE") == nullptr)
    GTEST_SKIP() << "only with the largest text size in the prefix (ventana_real.sh)";
  inst.EnContexto(L"alto-contraste");
  const Visto visto = Interactiva({}, {}, GetSysColor(COLOR_HIGHLIGHT));
  ASSERT_TRUE(visto.terminado);
  EXPECT_EQ(visto.codigo, 0u) << UltimaLinea();
  ASSERT_TRUE(visto.ventana);
  const int ppp = Ppp();
  EXPECT_GT(visto.cliente.right - visto.cliente.left, MulDiv(420, ppp, 96));
  EXPECT_GT(visto.cliente.bottom - visto.cliente.top, MulDiv(150, ppp, 96));
  const LONG ancho = visto.marco.right - visto.marco.left;
  const LONG alto = visto.marco.bottom - visto.marco.top;
  EXPECT_EQ(visto.marco.left,
            visto.trabajo.left + (visto.trabajo.right - visto.trabajo.left - ancho) / 2);
  EXPECT_EQ(visto.marco.top,
            visto.trabajo.top + (visto.trabajo.bottom - visto.trabajo.top - alto) / 2);
  EXPECT_EQ(visto.leido.hallado, S_OK);
  EXPECT_EQ(visto.leido.rolBarra, ROLE_SYSTEM_PROGRESSBAR);
  EXPECT_EQ(visto.finDeBarraAlPrincipio, GetSysColor(COLOR_WINDOW));
  EXPECT_TRUE(visto.barraLlena);
  ASSERT_EQ(visto.cuadros.size(), 1u);
  EXPECT_EQ(visto.cuadros[0].texto, kInstalado);
}

// The other outcomes on one installation, each step starting from what the one before left.
TEST_F(VentanaReal, CadaFinalConSuMensajeYSuCodigo) {
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u) << UltimaLinea();

  // An agent runs; the reinstall starts the new one in its place, and that one brings its
  // window forward when asked: no box.
  {
    AgenteEnPrueba agente(inst.copia(), {L"--inicio-windows"});
    ASSERT_TRUE(agente.EsperarListo());
    const Visto visto = Interactiva({}, {});
    ASSERT_TRUE(visto.terminado);
    EXPECT_EQ(visto.codigo, 0u) << UltimaLinea();
    EXPECT_TRUE(visto.ventana);
    EXPECT_TRUE(visto.barraLlena);
    EXPECT_TRUE(visto.cuadros.empty()) << Utf16ToUtf8(visto.cuadros.front().texto);
    HWND delAgente = FindWindowW(L"TaveloraNativo.Agente", nullptr);
    ASSERT_NE(delAgente, nullptr);
    EXPECT_TRUE(IsWindowVisible(delAgente));
  }

  // The new agent stops answering the request: the installed message instead.
  EscribirArchivo(inst.ruta(L"agente\\comportamiento.json"), "{\"ventanaMuda\": true}");
  {
    const Visto visto = Interactiva({}, {});
    EXPECT_EQ(visto.codigo, 0u) << UltimaLinea();
    ASSERT_EQ(visto.cuadros.size(), 1u);
    EXPECT_EQ(visto.cuadros[0].texto, kInstalado);
  }

  // Someone is connected: the uninstall, once confirmed, changes nothing and says why.
  EscribirArchivo(inst.ruta(L"agente\\comportamiento.json"), "{\"ocupado\": true}");
  ASSERT_TRUE(EsperarQue(
      [&] {
        const std::vector<DWORD> agentes = AgentesDe(inst.copia());
        return agentes.size() == 1 && LeerEstado(L"ocupado", agentes[0]) == Estado::encendido;
      },
      5000));
  {
    const Visto visto = Interactiva({L"--desinstalar"}, {IDYES, IDNO});
    EXPECT_EQ(visto.codigo, 170u) << UltimaLinea();
    EXPECT_TRUE(visto.ventana);
    ASSERT_EQ(visto.cuadros.size(), 3u);
    EXPECT_EQ(visto.cuadros[0].texto, kPrimeraPregunta);
    EXPECT_EQ(visto.cuadros[2].texto,
              L"Hay alguien conectado. Corta la conexi\u00f3n antes de instalar o quitar.");
    EXPECT_FALSE(visto.cuadros[2].conVentana);
    EXPECT_TRUE(Existe(inst.copia()));
  }
  DeleteFileW(inst.ruta(L"agente\\comportamiento.json").c_str());

  // A failed install: the window is gone before the error box, which quotes the reason.
  {
    const Visto visto = Interactiva({L"--prueba-fallo-arranque"}, {});
    EXPECT_EQ(visto.codigo, 1u);
    EXPECT_TRUE(visto.ventana);
    EXPECT_FALSE(visto.barraLlena);
    ASSERT_EQ(visto.cuadros.size(), 1u);
    EXPECT_EQ(visto.cuadros[0].texto,
              L"No se pudo instalar Tavelora:\n\n" + Utf8ToUtf16(UltimaLinea()));
    EXPECT_FALSE(visto.cuadros[0].conVentana);
  }

  // The uninstall after both questions, wiping the identity.
  {
    const Visto visto = Interactiva({L"--desinstalar"}, {IDYES, IDYES});
    EXPECT_EQ(visto.codigo, 0u) << UltimaLinea();
    EXPECT_TRUE(visto.ventana);
    EXPECT_TRUE(visto.barraLlena);
    ASSERT_EQ(visto.cuadros.size(), 3u);
    EXPECT_EQ(visto.cuadros[2].texto, L"Tavelora se quit\u00f3 de este equipo.");
    EXPECT_FALSE(visto.cuadros[2].conVentana);
    EXPECT_FALSE(Existe(inst.carpeta()));
  }
}

}  // namespace
}  // namespace tavelora::pruebas
