#pragma once
// Whether a file or folder found in a place users could write may be believed. The installer
// trusts an item only when no one but SYSTEM, the Administrators, TrustedInstaller and the
// account running it could have written it: its owner is one of them and no entry of its DACL
// lets anyone else write, delete or re-secure it. Anything else may have been planted or changed
// by a user, whatever its contents say.

#include <windows.h>

#include <string>
#include <vector>

namespace tavelora {

// An owner and a DACL read from an item, as above.
[[nodiscard]] bool IsTrustedSecurity(PSID owner, PACL dacl);

// Owner and DACL of an open handle (which needs READ_CONTROL) as above. A missing (null) DACL,
// an unreadable descriptor and an allow entry of a kind it does not know are not trusted.
[[nodiscard]] bool IsTrustedItem(HANDLE item);

// Whether a folder that is not trusted still holds only what its makers left: its owner is
// trusted and no entry lets anyone else do more than read it and add entries to it (create files
// and folders, write its extended attributes and attributes), as ProgramData gives Users on
// every folder made in it. What was put in it by someone else is theirs, and fails the check of
// its own; nothing else in it can have been replaced, renamed or re-secured by them.
[[nodiscard]] bool OthersMayOnlyAddTo(HANDLE folder);

// The item at the path, opened without following links: a link is never trusted, nor a file
// with more than one name (a hard link planted to another file), nor an item that cannot be
// opened.
[[nodiscard]] bool IsTrustedPath(const std::wstring& path);

struct SetAsideItem {
  std::wstring name;     // relative to the folder
  std::wstring newName;  // the name it was given beside itself
};

// Renames every untrusted entry of the folder, and of its trusted subfolders down to 64 levels,
// to its name followed by ".no-fiable" (or ".no-fiable-2", "-3"... when taken), so that nothing
// that reads the folder by name finds it; an untrusted folder is renamed whole, not entered.
// Entries already set aside that way are left where they are. Returns what it renamed, in the
// order it did. Throws the path messages and
// "No se pudo apartar un archivo no fiable de la carpeta de datos.".
std::vector<SetAsideItem> SetAsideUntrustedEntries(const std::wstring& folder);

// Before a folder is re-secured with the protection passed down to what it holds: moves every
// link (of any kind) and every file with more than one name in it, walked without following a
// link down to 64 levels, out of the folder into its sibling of the same name followed by
// ".no-fiable" (named by its relative path, "\" turned into "_"), so that no change of security
// reaches through them to an item outside. Returns what it moved, `newName` relative to the
// folder. Throws the path messages and
// "No se pudo apartar un archivo no fiable de la carpeta de datos.".
std::vector<SetAsideItem> SetAsideLinksAndSharedFiles(const std::wstring& folder);

}  // namespace tavelora
