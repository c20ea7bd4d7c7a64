/* This Source Code Form is subject to the terms of the Mozilla Public License, v. 2.0.
 * If a copy of the MPL was not distributed with this file, You can obtain one at
 * https://mozilla.org/MPL/2.0/. */

#pragma once
// The helper's only window.

#include <windows.h>

namespace tavelora::escritorio {

inline constexpr wchar_t kClaseVentana[] = L"TaveloraNativo.Escritorio";

// Shows the window and runs its message loop until it closes, by itself after `segundos` or by
// the user. Returns the exit code: 0, or 3 when the window could not be made.
[[nodiscard]] int MostrarVentana(HINSTANCE instancia, unsigned segundos);

}  // namespace tavelora::escritorio
