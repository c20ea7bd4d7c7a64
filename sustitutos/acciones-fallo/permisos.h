#pragma once
// The program's side of the launcher's "permisos-de-windows" context: the file permissions and
// owners Windows has, which Wine keeps none of (it makes a descriptor up from the Unix mode and
// names its own user as every item's owner). Under C:\ (outside C:\windows and C:\users) the
// program reads each item's owner and DACL as Windows would give them:
// - C:\, C:\ProgramData, C:\Program Files and C:\Program Files (x86) carry the descriptors a
//   fresh Windows installation gives them;
// - what lies below inherits from its folder by Windows' inheritance rules, and is owned by its
//   maker: the Administrators group for what the program made (an elevated administrator's or
//   LocalSystem's default owner), the person signed in (Wine's user) for what was there before
//   in a folder where users may create it, the Administrators for what only they could have made;
// - what the program sets (SetNamedSecurityInfoW, SetSecurityInfo, SetFileSecurityW, a
//   descriptor given to CreateDirectoryW, SHCreateDirectoryExW or CreateFileW) is kept, in the
//   registry under HKLM\SOFTWARE\TaveloraSustitutos\Permisos (one value per item: its path, with
//   the item's file index, what was set and how), since Wine keeps no descriptor on disk;
// - SetNamedSecurityInfoW and SetSecurityInfo pass a folder's inheritable entries down to what it
//   holds, SetFileSecurityW does not; a moved item keeps the entries it had.
// Asked through TAVELORA_SUSTITUTO_PERMISOS=windows.

#include <windows.h>

namespace tavelora::sustitutos {

// Whether the program runs in that context.
[[nodiscard]] bool HayPermisosDeWindows();

// Takes over the program's security reads and writes and the calls that make, move or delete
// files and folders. Each replacement passes the call on to what the program called before
// (another stand-in's replacement, or the real function), so it goes last.
void TomarImportacionesDePermisos(HMODULE programa);

}  // namespace tavelora::sustitutos
