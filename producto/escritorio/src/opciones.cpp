/* This Source Code Form is subject to the terms of the Mozilla Public License, v. 2.0.
 * If a copy of the MPL was not distributed with this file, You can obtain one at
 * https://mozilla.org/MPL/2.0/. */

#include "opciones.h"

namespace tavelora::escritorio {

namespace {

constexpr unsigned kSegundosMaximos = 3600;

std::optional<unsigned> Numero(const std::wstring& texto) {
  if (texto.empty() || texto.size() > 4) return std::nullopt;
  unsigned valor = 0;
  for (wchar_t c : texto) {
    if (c < L'0' || c > L'9') return std::nullopt;
    valor = valor * 10 + static_cast<unsigned>(c - L'0');
  }
  return valor;
}

}  // namespace

std::optional<Opciones> LeerOpciones(const std::vector<std::wstring>& argumentos) {
  Opciones opciones;
  for (std::size_t i = 0; i < argumentos.size(); ++i) {
    if (argumentos[i] == L"--ventana") {
      opciones.ventana = true;
    } else if (argumentos[i] == L"--segundos" && i + 1 < argumentos.size()) {
      const std::optional<unsigned> segundos = Numero(argumentos[++i]);
      if (!segundos || *segundos == 0 || *segundos > kSegundosMaximos) return std::nullopt;
      opciones.segundos = *segundos;
    } else {
      return std::nullopt;
    }
  }
  return opciones;
}

}  // namespace tavelora::escritorio
