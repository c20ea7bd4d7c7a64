#pragma once
// Protected folders and the one way the installer re-secures an existing file or folder: owner
// Administrators and a protected DACL that ignores what the parent would pass down.

#include <string>
#include <utility>

namespace tavelora {

// Creates the folder and any missing folders above it; the folder itself (not the ones above)
// is created with the folder descriptor that lets Users read (usersMayRead) or only SYSTEM and
// Administrators. An existing folder is re-secured the same way only when nobody but SYSTEM,
// the Administrators and TrustedInstaller could have changed it (IsTrustedPath): a handle
// someone else opened before keeps its rights after any re-securing, so such a folder is
// refused with "La carpeta <last component> ya existía y no es de fiar; no se usa.". Throws
// also the path messages, "No se pudo crear la carpeta protegida." and those of
// ApplyProtectedSddl.
void CreateProtectedFolder(const std::wstring& path, bool usersMayRead);

// CreateProtectedFolder for a folder whose contents matter: an existing untrusted one is
// renamed to "<folder>.no-fiable" (or "-2", "-3"...) by a handle that keeps it from being moved
// meanwhile, the folder is made fresh with its descriptor, and every file that passes the trust
// check is moved into it (by the handle it was checked through), every such folder made fresh
// and walked, down to 64 levels; links, files with several names and whatever someone holds open
// for changing stay in the old folder. Returns the path the old folder was set aside as, or empty
// when there was nothing to set aside. Throws the messages of CreateProtectedFolder (the refusal
// when the old folder cannot be held or set aside) and "No se pudo traer <name> a la carpeta
// protegida nueva.".
[[nodiscard]] std::wstring RenewProtectedFolder(const std::wstring& path, bool usersMayRead);

// Sets owner and protected DACL from an SDDL string with an owner part on an existing file or
// folder, taking ownership first when Windows refuses with access denied. Throws the messages of
// CheckLocalPathNoRedirection, "No se pudo preparar la DACL." and
// "No se pudo poner la DACL protegida en <last component> (error <code>).".
void ApplyProtectedSddl(const std::wstring& path, const std::wstring& sddl);

// Sets only the owner from an already converted descriptor, with SeTakeOwnershipPrivilege
// enabled for that one call and restored after. Returns whether the owner was set; the last
// error tells why not.
[[nodiscard]] bool TakeOwnershipFor(const std::wstring& path, void* descriptor);

// A folder that only SYSTEM and Administrators may write because this very run protected it.
// Windows carries out a postponed deletion at boot, as SYSTEM and by path: only where no one
// else can write is there no way to put a link on that path before the restart. Made only by
// ProtectTree, so that no caller can vouch for a folder by naming it.
class ProtectedTree {
 public:
  // The protected folder in normalized form, without trailing backslashes; empty when there was
  // no folder to protect, and then nothing lies inside it.
  [[nodiscard]] const std::wstring& root() const { return root_; }

 private:
  explicit ProtectedTree(std::wstring root) : root_(std::move(root)) {}
  friend ProtectedTree ProtectTree(const std::wstring& path, bool usersMayRead);
  friend ProtectedTree CreateProtectedTree(const std::wstring& path, bool usersMayRead);
  friend ProtectedTree RenewProtectedTree(const std::wstring& path, bool usersMayRead,
                                          std::wstring& setAside);
  std::wstring root_;
};

// Re-secures an existing trusted folder in place (links and files with several names moved out
// first, see SetAsideLinksAndSharedFiles), or renews an untrusted one as RenewProtectedFolder
// does, and returns it as protected; a path where nothing exists gives an empty tree. Throws the
// path messages, "No se pudo crear la carpeta protegida." for a file of that name, and those of
// ApplyProtectedSddl and RenewProtectedFolder.
[[nodiscard]] ProtectedTree ProtectTree(const std::wstring& path, bool usersMayRead);

// CreateProtectedFolder, returning the folder as protected.
[[nodiscard]] ProtectedTree CreateProtectedTree(const std::wstring& path, bool usersMayRead);

// RenewProtectedFolder, returning the folder as protected and in `setAside` what it returned.
[[nodiscard]] ProtectedTree RenewProtectedTree(const std::wstring& path, bool usersMayRead,
                                               std::wstring& setAside);

}  // namespace tavelora
