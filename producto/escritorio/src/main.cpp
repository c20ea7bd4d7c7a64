/* This Source Code Form is subject to the terms of the Mozilla Public License, v. 2.0.
 * If a copy of the MPL was not distributed with this file, You can obtain one at
 * https://mozilla.org/MPL/2.0/. */

// The desktop helper of Tavelora. Exit codes: 0 done, 2 arguments not understood, 3 the window
// could not be made.

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "opciones.h"
#include "ventana/ventana.h"

namespace {

std::vector<std::wstring> Argumentos() {
  int cuantos = 0;
  LPWSTR* lista = CommandLineToArgvW(GetCommandLineW(), &cuantos);
  std::vector<std::wstring> argumentos;
  for (int i = 1; lista != nullptr && i < cuantos; ++i) argumentos.emplace_back(lista[i]);
  LocalFree(lista);
  return argumentos;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instancia, HINSTANCE, PWSTR, int) {
  const auto opciones = tavelora::escritorio::LeerOpciones(Argumentos());
  if (!opciones) return 2;
  if (!opciones->ventana) return 0;
  return tavelora::escritorio::MostrarVentana(instancia, opciones->segundos);
}
