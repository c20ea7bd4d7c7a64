#include "sustitutos/comun/fallos_pedidos.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>

namespace tavelora::sustitutos {

namespace {

struct Estado {
  std::mutex cerrojo;
  std::map<std::wstring, std::wstring> ultimoTexto;  // per variable
  std::map<std::wstring, std::map<std::string, unsigned long>> llamadas;
};

Estado& EstadoGlobal() {
  static Estado estado;
  return estado;
}

std::wstring Variable(const wchar_t* nombre) {
  wchar_t buffer[4096];
  const DWORD largo = GetEnvironmentVariableW(nombre, buffer, 4096);
  return largo == 0 || largo >= 4096 ? std::wstring() : std::wstring(buffer, largo);
}

}  // namespace

std::uint32_t FalloPedido(const wchar_t* variable, std::string_view operacion) {
  const std::wstring texto = Variable(variable);
  Estado& estado = EstadoGlobal();
  const std::lock_guard<std::mutex> guardia(estado.cerrojo);
  auto& llamadas = estado.llamadas[variable];
  std::wstring& ultimo = estado.ultimoTexto[variable];
  if (texto != ultimo) {
    ultimo = texto;
    llamadas.clear();
  }
  if (texto.empty()) return 0;
  const unsigned long numero = ++llamadas[std::string(operacion)];
  std::size_t inicio = 0;
  while (inicio <= texto.size()) {
    std::size_t fin = texto.find(L';', inicio);
    if (fin == std::wstring::npos) fin = texto.size();
    const std::wstring entrada = texto.substr(inicio, fin - inicio);
    inicio = fin + 1;
    const std::size_t igual = entrada.find(L'=');
    if (igual == std::wstring::npos) continue;
    const std::wstring nombre = entrada.substr(0, igual);
    if (nombre.size() != operacion.size() ||
        !std::equal(nombre.begin(), nombre.end(), operacion.begin(),
                    [](wchar_t a, char b) { return a == static_cast<unsigned char>(b); }))
      continue;
    const std::wstring resto = entrada.substr(igual + 1);
    const std::size_t arroba = resto.find(L'@');
    const auto codigo =
        static_cast<std::uint32_t>(std::wcstoul(resto.substr(0, arroba).c_str(), nullptr, 0));
    if (arroba != std::wstring::npos &&
        std::wcstoul(resto.substr(arroba + 1).c_str(), nullptr, 10) != numero)
      continue;
    return codigo;
  }
  return 0;
}

}  // namespace tavelora::sustitutos
