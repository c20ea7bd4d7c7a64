/* This Source Code Form is subject to the terms of the Mozilla Public License, v. 2.0.
 * If a copy of the MPL was not distributed with this file, You can obtain one at
 * https://mozilla.org/MPL/2.0/. */

#pragma once
// What the helper was asked to do on its command line.

#include <optional>
#include <string>
#include <vector>

namespace tavelora::escritorio {

struct Opciones {
  bool ventana = false;   // "--ventana": show the window
  unsigned segundos = 5;  // "--segundos N": how long it stays, 1 to 3600
};

// Nothing when the arguments are not understood.
[[nodiscard]] std::optional<Opciones> LeerOpciones(const std::vector<std::wstring>& argumentos);

}  // namespace tavelora::escritorio
