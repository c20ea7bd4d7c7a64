#pragma once
// Protected folders and the one way the installer re-secures an existing file or folder: owner
// Administrators and a protected DACL that ignores what the parent would pass down.

#include <string>

namespace tavelora {

// Creates the folder and any missing folders above it, then gives the folder itself (not the
// ones above) the folder descriptor that lets Users read (usersMayRead) or only SYSTEM and
// Administrators. An existing folder is re-secured the same way. Throws the path messages,
// "No se pudo crear la carpeta protegida." and those of ApplyProtectedSddl.
void CreateProtectedFolder(const std::wstring& path, bool usersMayRead);

// Sets owner and protected DACL from an SDDL string with an owner part on an existing file or
// folder, taking ownership first when Windows refuses with access denied. Throws the messages of
// CheckLocalPathNoRedirection, "No se pudo preparar la DACL." and
// "No se pudo poner la DACL protegida en <last component> (error <code>).".
void ApplyProtectedSddl(const std::wstring& path, const std::wstring& sddl);

// Sets only the owner from an already converted descriptor, with SeTakeOwnershipPrivilege
// enabled for that one call and restored after. Returns whether the owner was set; the last
// error tells why not.
[[nodiscard]] bool TakeOwnershipFor(const std::wstring& path, void* descriptor);

}  // namespace tavelora
