#pragma once
// The failures a test asks of the program the launcher started: one import of the program (any
// function it imports by name from a DLL, not only the ones this DLL takes over) fails with the
// Windows error given, on its n-th call (on every call for n = 0). Asked through the program's
// environment:
//   TAVELORA_SUSTITUTO_FALLOS       "function=error@n[#value];..."  (value: what the failing call
//                                    returns, 0 unless given: -1 for INVALID_HANDLE_VALUE, say);
//                                    "function=corte@n" ends the program instead, at once, with
//                                    exit code kCodigoCorte, before that call happens
//   TAVELORA_SUSTITUTO_FALLOS_TRAS  a text: calls are counted only from the first write of the
//                                    program (a log line) that contains it
// Both are read once, when the DLL is loaded into the suspended program.

#include <windows.h>

#include <cstdint>

namespace tavelora::sustitutos {

// The exit code of a program ended by a requested cut; the installer never ends with it.
inline constexpr UINT kCodigoCorte = 0xC0DE;

// Reads the requests and points the program's imports of the requested functions that this DLL
// does not take over itself at generic stand-ins, and its WriteFile at the watcher of the text.
// `propias` lists the functions the DLL takes over with replacements of their own, which ask
// FalloDelPrograma themselves.
void PrepararFallosDelPrograma(HMODULE programa, const char* const* propias, int cuantas);

// For a replacement of the DLL's own: whether this call must fail, and with which error.
[[nodiscard]] std::uint32_t FalloDelPrograma(const char* funcion);

}  // namespace tavelora::sustitutos
