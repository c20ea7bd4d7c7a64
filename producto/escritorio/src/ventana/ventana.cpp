/* This Source Code Form is subject to the terms of the Mozilla Public License, v. 2.0.
 * If a copy of the MPL was not distributed with this file, You can obtain one at
 * https://mozilla.org/MPL/2.0/. */

#include "ventana/ventana.h"

#include "ventana/pintura.h"

namespace tavelora::escritorio {

namespace {

constexpr wchar_t kTitulo[] = L"Tavelora";
constexpr UINT_PTR kTemporizadorCierre = 1;
constexpr int kAncho = 360;
constexpr int kAlto = 140;

LRESULT CALLBACK ProcedimientoVentana(HWND ventana, UINT mensaje, WPARAM wParam, LPARAM lParam) {
  switch (mensaje) {
    case WM_PAINT:
      PintarVentana(ventana);
      return 0;
    case WM_ERASEBKGND:
      return 1;  // the paint covers everything; erasing first would only flicker
    case WM_TIMER:
      if (wParam == kTemporizadorCierre) DestroyWindow(ventana);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(ventana, mensaje, wParam, lParam);
  }
}

}  // namespace

int MostrarVentana(HINSTANCE instancia, unsigned segundos) {
  WNDCLASSEXW clase{};
  clase.cbSize = sizeof clase;
  clase.lpfnWndProc = ProcedimientoVentana;
  clase.hInstance = instancia;
  clase.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  clase.lpszClassName = kClaseVentana;
  if (RegisterClassExW(&clase) == 0) return 3;
  HWND ventana = CreateWindowExW(0, kClaseVentana, kTitulo, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU,
                                 CW_USEDEFAULT, CW_USEDEFAULT, kAncho, kAlto, nullptr, nullptr,
                                 instancia, nullptr);
  if (ventana == nullptr) return 3;
  SetTimer(ventana, kTemporizadorCierre, segundos * 1000u, nullptr);
  ShowWindow(ventana, SW_SHOWNORMAL);
  MSG mensaje;
  while (GetMessageW(&mensaje, nullptr, 0, 0) > 0) {
    TranslateMessage(&mensaje);
    DispatchMessageW(&mensaje);
  }
  return 0;
}

}  // namespace tavelora::escritorio
