#pragma once
// The program's side of the launcher's "escaner" context: each file the program has just
// written (a handle opened for writing, then closed), copied or renamed is shown to the
// launcher's scanner before the call returns, so that the program's next step meets the file
// held as Windows' scanners hold a fresh executable.

#include <windows.h>

namespace tavelora::sustitutos {

// Whether the program runs in that context (TAVELORA_SUSTITUTO_ESCANER names the scanner's pipe).
[[nodiscard]] bool HayEscaner();

// Takes over CreateFileW, CloseHandle, CopyFileW and MoveFileExW of the program. The
// replacements ask FalloDelPrograma themselves, so these names count among the DLL's own.
void TomarImportacionesDelEscaner(HMODULE programa);

// The imports TomarImportacionesDelEscaner takes over.
inline constexpr const char* kImportacionesDelEscaner[] = {"CreateFileW", "CloseHandle",
                                                           "CopyFileW", "MoveFileExW"};

}  // namespace tavelora::sustitutos
