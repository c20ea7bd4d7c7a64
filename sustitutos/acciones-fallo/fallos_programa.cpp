#include "sustitutos/acciones-fallo/fallos_programa.h"

#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sustitutos/comun/importaciones.h"

// A generic stand-in cannot know the signature of the function it stands for, so each of a few
// slots is a small piece of code that keeps the argument registers, asks Decidir, and then either
// jumps to the real function with the registers and the stack exactly as the caller left them,
// or returns the requested value. The caller's home space holds the four argument registers
// meanwhile; xmm0 to xmm3 are kept in the frame.
extern "C" void* tavelora_decidir_fallo(unsigned ranura, std::uint64_t* devuelto);

extern "C" __attribute__((naked)) void tavelora_ranura_comun() {
  asm(R"(
  .intel_syntax noprefix
  mov [rsp+8], rcx
  mov [rsp+16], rdx
  mov [rsp+24], r8
  mov [rsp+32], r9
  sub rsp, 0x68
  movdqu [rsp+0x28], xmm0
  movdqu [rsp+0x38], xmm1
  movdqu [rsp+0x48], xmm2
  movdqu [rsp+0x58], xmm3
  mov ecx, eax
  lea rdx, [rsp+0x20]
  call tavelora_decidir_fallo
  movdqu xmm0, [rsp+0x28]
  movdqu xmm1, [rsp+0x38]
  movdqu xmm2, [rsp+0x48]
  movdqu xmm3, [rsp+0x58]
  mov r10, [rsp+0x20]
  add rsp, 0x68
  mov rcx, [rsp+8]
  mov rdx, [rsp+16]
  mov r8, [rsp+24]
  mov r9, [rsp+32]
  test rax, rax
  jz 1f
  jmp rax
1:
  mov rax, r10
  ret
  .att_syntax prefix
)");
}

// Each slot puts its number in eax and goes on to the common part.
#define TAVELORA_RANURA(n)                                       \
  extern "C" __attribute__((naked)) void tavelora_ranura_##n() { \
    asm(".intel_syntax noprefix\n mov eax, " #n                  \
        "\n jmp tavelora_ranura_comun\n .att_syntax prefix");    \
  }
TAVELORA_RANURA(0)
TAVELORA_RANURA(1)
TAVELORA_RANURA(2)
TAVELORA_RANURA(3)
TAVELORA_RANURA(4)
TAVELORA_RANURA(5)
TAVELORA_RANURA(6)
TAVELORA_RANURA(7)

namespace tavelora::sustitutos {

namespace {

constexpr wchar_t kVariableFallos[] = L"TAVELORA_SUSTITUTO_FALLOS";
constexpr wchar_t kVariableTras[] = L"TAVELORA_SUSTITUTO_FALLOS_TRAS";
constexpr wchar_t kCorte[] = L"corte";

void (*const kRanuras[])() = {tavelora_ranura_0, tavelora_ranura_1, tavelora_ranura_2,
                              tavelora_ranura_3, tavelora_ranura_4, tavelora_ranura_5,
                              tavelora_ranura_6, tavelora_ranura_7};

struct Pedido {
  std::string funcion;
  DWORD error = 0;
  bool corte = false;  // the program is ended there, as a forced end or a power cut ends it
  unsigned long enLlamada = 1;
  std::uint64_t devuelto = 0;
  unsigned long llamadas = 0;
  void* original = nullptr;  // for the generic stand-ins
};

struct Estado {
  std::mutex cerrojo;
  std::vector<Pedido> pedidos;
  std::string tras;  // UTF-8; empty when counting starts at once
  bool contando = true;
};

Estado& EstadoGlobal() {
  static Estado estado;
  return estado;
}

std::wstring Variable(const wchar_t* nombre) {
  std::vector<wchar_t> texto(32768);
  const DWORD largo = GetEnvironmentVariableW(nombre, texto.data(), 32768);
  return largo == 0 || largo >= 32768 ? std::wstring() : std::wstring(texto.data(), largo);
}

std::string Utf8(const std::wstring& texto) {
  if (texto.empty()) return {};
  const int largo = WideCharToMultiByte(CP_UTF8, 0, texto.data(), static_cast<int>(texto.size()),
                                        nullptr, 0, nullptr, nullptr);
  std::string salida(static_cast<std::size_t>(largo), '\0');
  WideCharToMultiByte(CP_UTF8, 0, texto.data(), static_cast<int>(texto.size()), salida.data(),
                      largo, nullptr, nullptr);
  return salida;
}

std::vector<Pedido> LeerPedidos() {
  std::vector<Pedido> pedidos;
  const std::wstring texto = Variable(kVariableFallos);
  std::size_t inicio = 0;
  while (inicio < texto.size()) {
    std::size_t fin = texto.find(L';', inicio);
    if (fin == std::wstring::npos) fin = texto.size();
    const std::wstring entrada = texto.substr(inicio, fin - inicio);
    inicio = fin + 1;
    const std::size_t igual = entrada.find(L'=');
    if (igual == std::wstring::npos || igual == 0) continue;
    Pedido pedido;
    pedido.funcion = Utf8(entrada.substr(0, igual));
    const wchar_t* resto = entrada.c_str() + igual + 1;
    wchar_t* siguiente = nullptr;
    if (std::wcsncmp(resto, kCorte, std::size(kCorte) - 1) == 0) {
      pedido.corte = true;
      siguiente = const_cast<wchar_t*>(resto) + std::size(kCorte) - 1;
    } else {
      pedido.error = static_cast<DWORD>(std::wcstoul(resto, &siguiente, 0));
    }
    if (*siguiente == L'@') pedido.enLlamada = std::wcstoul(siguiente + 1, &siguiente, 10);
    if (*siguiente == L'#')
      pedido.devuelto = static_cast<std::uint64_t>(std::wcstoll(siguiente + 1, &siguiente, 0));
    pedidos.push_back(pedido);
  }
  return pedidos;
}

decltype(&WriteFile) originalEscribir = nullptr;

// Whether a write is one line of the installer's log ("2026-01-31T12:00:00.000Z text" and CR LF):
// the program also writes its own bytes, which hold every text it logs.
bool EsLineaDelRegistro(std::string_view escrito) {
  return escrito.size() > 25 && escrito[4] == '-' && escrito[10] == 'T' && escrito[23] == 'Z' &&
         escrito.ends_with("\r\n") && escrito.find('\n') == escrito.size() - 1;
}

// The program's log lines, watched for the text after which counting starts.
BOOL WINAPI Escribir(HANDLE archivo, LPCVOID datos, DWORD bytes, LPDWORD escritos,
                     LPOVERLAPPED solapado) {
  const BOOL resultado = originalEscribir(archivo, datos, bytes, escritos, solapado);
  const DWORD error = GetLastError();
  Estado& estado = EstadoGlobal();
  {
    const std::lock_guard<std::mutex> guardia(estado.cerrojo);
    if (!estado.contando && datos != nullptr) {
      const std::string_view escrito(static_cast<const char*>(datos), bytes);
      if (EsLineaDelRegistro(escrito) && escrito.find(estado.tras) != std::string_view::npos)
        estado.contando = true;
    }
  }
  SetLastError(error);
  return resultado;
}

// Counts the call and tells whether it is the one to fail; the caller holds the lock. A cut
// ends the program right there, before the call: no handler, no destructor, no flush runs, as
// when TerminateProcess or a power cut ends it.
Pedido* Toca(Estado& estado, Pedido& pedido) {
  if (!estado.contando) return nullptr;
  // Call 0 stands for every call.
  const bool toca = ++pedido.llamadas == pedido.enLlamada || pedido.enLlamada == 0;
  if (toca && pedido.corte) TerminateProcess(GetCurrentProcess(), kCodigoCorte);
  return toca ? &pedido : nullptr;
}

}  // namespace

std::uint32_t FalloDelPrograma(const char* funcion) {
  const DWORD anterior = GetLastError();
  Estado& estado = EstadoGlobal();
  const std::lock_guard<std::mutex> guardia(estado.cerrojo);
  for (Pedido& pedido : estado.pedidos)
    if (pedido.funcion == funcion && Toca(estado, pedido) != nullptr) return pedido.error;
  SetLastError(anterior);
  return 0;
}

void PrepararFallosDelPrograma(HMODULE programa, const char* const* propias, int cuantas) {
  Estado& estado = EstadoGlobal();
  estado.pedidos = LeerPedidos();
  estado.tras = Utf8(Variable(kVariableTras));
  estado.contando = estado.tras.empty();
  if (!estado.contando) {
    originalEscribir = reinterpret_cast<decltype(&WriteFile)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "WriteFile")));
    SustituirImportacion(programa, "WriteFile", reinterpret_cast<void*>(&Escribir));
  }
  std::size_t ranura = 0;
  for (Pedido& pedido : estado.pedidos) {
    bool propia = false;
    for (int i = 0; i < cuantas; ++i) propia = propia || pedido.funcion == propias[i];
    if (propia || ranura >= std::size(kRanuras)) continue;
    pedido.original = SustituirImportacion(programa, pedido.funcion.c_str(),
                                           reinterpret_cast<void*>(kRanuras[ranura]));
    if (pedido.original != nullptr) ++ranura;
  }
}

}  // namespace tavelora::sustitutos

extern "C" void* tavelora_decidir_fallo(unsigned ranura, std::uint64_t* devuelto) {
  using namespace tavelora::sustitutos;
  const DWORD anterior = GetLastError();
  *devuelto = 0;
  Estado& estado = EstadoGlobal();
  const std::lock_guard<std::mutex> guardia(estado.cerrojo);
  unsigned vista = 0;
  for (Pedido& pedido : estado.pedidos) {
    if (pedido.original == nullptr) continue;
    if (vista++ != ranura) continue;
    if (Toca(estado, pedido) != nullptr) {
      *devuelto = pedido.devuelto;
      SetLastError(pedido.error);
      return nullptr;
    }
    SetLastError(anterior);
    return pedido.original;
  }
  SetLastError(anterior);
  return nullptr;
}
