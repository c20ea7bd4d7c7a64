#include "pruebas/apoyo/procesos.h"

#include <stdexcept>

#include "sustitutos/comun/crear_proceso.h"

namespace tavelora::pruebas {

std::wstring CarpetaDeLasPruebas() {
  wchar_t ruta[MAX_PATH * 4] = {};
  const DWORD largo = GetModuleFileNameW(nullptr, ruta, static_cast<DWORD>(std::size(ruta)));
  std::wstring texto(ruta, largo);
  return texto.substr(0, texto.rfind(L'\\'));
}

std::wstring Citar(const std::wstring& argumento) {
  if (!argumento.empty() && argumento.find_first_of(L" \t\"") == std::wstring::npos)
    return argumento;
  std::wstring citado = L"\"";
  std::size_t barras = 0;
  for (wchar_t c : argumento) {
    if (c == L'\\') {
      ++barras;
      continue;
    }
    citado.append(c == L'"' ? barras * 2 + 1 : barras, L'\\');
    barras = 0;
    citado += c;
  }
  citado.append(barras * 2, L'\\');
  return citado + L"\"";
}

namespace {

// Starts the program with its arguments quoted one by one; the caller owns the process handle.
HANDLE Iniciar(const std::wstring& programa, const std::vector<std::wstring>& argumentos) {
  std::wstring linea = Citar(programa);
  for (const std::wstring& argumento : argumentos) linea += L" " + Citar(argumento);
  STARTUPINFOW inicio{};
  inicio.cb = sizeof inicio;
  PROCESS_INFORMATION proceso{};
  if (!tavelora::sustitutos::CrearProcesoReintentando(programa.c_str(), linea.data(), FALSE, 0,
                                                      nullptr, nullptr, &inicio, &proceso))
    throw std::runtime_error("cannot start a program of the build");
  CloseHandle(proceso.hThread);
  return proceso.hProcess;
}

}  // namespace

Resultado Ejecutar(const std::wstring& programa, const std::vector<std::wstring>& argumentos,
                   DWORD limiteMs) {
  const HANDLE proceso = Iniciar(programa, argumentos);
  Resultado resultado;
  if (WaitForSingleObject(proceso, limiteMs) == WAIT_OBJECT_0) {
    resultado.terminado = true;
    GetExitCodeProcess(proceso, &resultado.codigo);
  } else {
    TerminateProcess(proceso, 99);
    WaitForSingleObject(proceso, 5000);
  }
  CloseHandle(proceso);
  return resultado;
}

Resultado EjecutarInstalador(const std::vector<std::wstring>& argumentos, DWORD limiteMs) {
  return Ejecutar(CarpetaDeLasPruebas() + L"\\TaveloraNativoInstalar.exe", argumentos, limiteMs);
}

ProgramaEnMarcha::ProgramaEnMarcha(const std::wstring& programa,
                                   const std::vector<std::wstring>& argumentos)
    : proceso_(Iniciar(programa, argumentos)) {}

ProgramaEnMarcha::~ProgramaEnMarcha() {
  TerminateProcess(proceso_, 99);
  WaitForSingleObject(proceso_, 5000);
  CloseHandle(proceso_);
}

bool ProgramaEnMarcha::Vivo() const {
  return WaitForSingleObject(proceso_, 0) == WAIT_TIMEOUT;
}

HWND EsperarVentana(const wchar_t* clase, const wchar_t* titulo, DWORD limiteMs) {
  const ULONGLONG fin = ::GetTickCount64() + limiteMs;
  for (;;) {
    if (HWND ventana = FindWindowW(clase, titulo)) return ventana;
    if (::GetTickCount64() >= fin) return nullptr;
    ::Sleep(20);
  }
}

}  // namespace tavelora::pruebas
