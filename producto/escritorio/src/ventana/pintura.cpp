/* This Source Code Form is subject to the terms of the Mozilla Public License, v. 2.0.
 * If a copy of the MPL was not distributed with this file, You can obtain one at
 * https://mozilla.org/MPL/2.0/. */

#include "ventana/pintura.h"

namespace tavelora::escritorio {

namespace {

constexpr wchar_t kMensaje[] = L"Tavelora está lista en este escritorio.";

}  // namespace

void PintarVentana(HWND ventana) {
  PAINTSTRUCT pintura;
  HDC pantalla = BeginPaint(ventana, &pintura);
  RECT area;
  GetClientRect(ventana, &area);
  HDC memoria = CreateCompatibleDC(pantalla);
  HBITMAP lienzo = CreateCompatibleBitmap(pantalla, area.right, area.bottom);
  if (memoria != nullptr && lienzo != nullptr) {
    HGDIOBJ anterior = SelectObject(memoria, lienzo);
    FillRect(memoria, &area, GetSysColorBrush(COLOR_WINDOW));
    SetBkMode(memoria, TRANSPARENT);
    SetTextColor(memoria, GetSysColor(COLOR_WINDOWTEXT));
    HGDIOBJ fuenteAnterior = SelectObject(memoria, GetStockObject(DEFAULT_GUI_FONT));
    DrawTextW(memoria, kMensaje, -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    SelectObject(memoria, fuenteAnterior);
    BitBlt(pantalla, 0, 0, area.right, area.bottom, memoria, 0, 0, SRCCOPY);
    SelectObject(memoria, anterior);
  }
  if (lienzo != nullptr) DeleteObject(lienzo);
  if (memoria != nullptr) DeleteDC(memoria);
  EndPaint(ventana, &pintura);
}

}  // namespace tavelora::escritorio
