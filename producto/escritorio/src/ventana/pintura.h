/* This Source Code Form is subject to the terms of the Mozilla Public License, v. 2.0.
 * If a copy of the MPL was not distributed with this file, You can obtain one at
 * https://mozilla.org/MPL/2.0/. */

#pragma once
// Drawing of the helper's window.

#include <windows.h>

namespace tavelora::escritorio {

// Paints the whole client area from WM_PAINT, through an off-screen bitmap so nothing flickers.
void PintarVentana(HWND ventana);

}  // namespace tavelora::escritorio
