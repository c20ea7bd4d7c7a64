#pragma once
// The elevated file operations: a copy that proves itself by SHA-256, the update backup, whole-
// file save and bounded read, and two deletions of a tree. Every path passes the path rules first
// and no link is ever followed.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archivos/held_files.h"
#include "archivos/protected_folders.h"

namespace tavelora {

// Copies source over target, then compares their SHA-256 digests. Throws the path messages,
// "No se pudo copiar un archivo de instalación.", the hashing messages and
// "La copia SHA-256 no coincide." (the copy then stays in place).
void CopyVerified(const std::wstring& source, const std::wstring& target);

// Copies the whole plain file behind an open handle (at most 64 MiB, read from its start) to
// target, written as a new file that replaces any existing one, then compares the target's
// SHA-256 with that of the bytes read. The handle serves where the source's path could be
// changed under the copy. Throws the path messages, "No se pudo copiar un archivo de
// instalación.", the hashing messages and "La copia SHA-256 no coincide.".
void CopyVerifiedFrom(HANDLE source, const std::wstring& target);

// CopyVerified up to 5 times, 200 ms apart; the fifth failure travels unchanged.
void CopyVerifiedWithRetry(const std::wstring& source, const std::wstring& target);

// Copies a folder tree into a protected target (Users may read), leaving out the top-level
// entries named exactly as in leftOut, and every file whose name ends with ".log". Stops with
// "El respaldo contiene un enlace." at the first link, "No se pudo enumerar el respaldo." when
// a folder cannot be listed, and "No se pudo copiar un archivo de instalación." at an entry whose
// name a plain path cannot reach (one Windows would trim or take for a device).
void CopyBackupTree(const std::wstring& source, const std::wstring& target,
                    const std::vector<std::wstring>& leftOut);

// Writes the whole file (at most 64 MiB), replacing any existing one: the bytes go to a new
// temporary file in the same folder, which then moves over the old file in one step, so that the
// path always holds the old content or the new one. The new file takes the folder's inherited
// protection. On failure the old file stays as it was and the temporary goes:
// "No se pudo guardar el archivo.".
void SaveFile(const std::wstring& path, const std::vector<std::uint8_t>& bytes);

// Reads a whole plain file of at most `limit` bytes: "No se pudo leer el archivo limitado." or
// "Lectura incompleta.".
[[nodiscard]] std::vector<std::uint8_t> ReadFileLimited(const std::wstring& path,
                                                        std::uint32_t limit);

// Deletes a file or a folder with everything in it; a missing path is no failure. The path is
// measured and used without trailing backslashes. Entries are deleted exactly as listed, even
// names Windows would trim or take for a device ("a.", "...", "x ", "CON"); nothing more than 64
// levels below the path is entered. Throws the path messages (also for a link anywhere in the
// tree), "Ruta de borrado demasiado corta.", "No se pudo examinar lo que se quita." and, for the
// first item that cannot be removed now (or lies too deep), "No se pudo quitar el archivo ni
// aplazarlo.". A file or folder another program holds for a moment is waited for (RetryWhileHeld,
// reported through `log`) before it counts as not removable.
void DeleteTree(const std::wstring& path, const HeldFileLog& log = {});

// The same, except that what cannot be removed now is scheduled for the next restart, provided
// the path is the protected tree's root or lies inside it and every folder between that root and
// the item is one no one else could have written (IsTrustedPath); otherwise nothing is postponed
// and the item stops the deletion as above. A file waits under a new name of its own in the same
// folder, so that the restart never removes a file a later run puts under the old name (one that
// cannot be renamed cannot wait); a folder waits under its name, as Windows removes it at boot
// only when it is empty. Returns true when something waits for the restart.
bool DeleteTree(const std::wstring& path, const ProtectedTree& postponeWithin,
                const HeldFileLog& log = {});

// Whether the folder holds what a deletion left for the next restart and nothing else: at least
// one file under its waiting name (".quitar-"), in folders that hold nothing else. A link, an
// unreadable listing or anything deeper than 64 levels counts as something else. False for an
// empty folder and for a path that is no folder.
[[nodiscard]] bool OnlyWaitingForRestart(const std::wstring& folder) noexcept;

struct DeletionCounts {
  std::uint32_t deleted = 0;
  std::uint32_t failed = 0;
};

// Deletes target, which must lie strictly inside root, through handles whose final paths are
// checked to stay inside, so that nothing outside root is ever removed, whatever is renamed or
// linked meanwhile. Entries are opened exactly as listed, whatever their names; links are
// deleted as themselves, never entered; at most 64 levels below the target are entered. Never
// throws: every problem is one more failed item.
[[nodiscard]] DeletionCounts DeleteTreeInside(const std::wstring& root,
                                              const std::wstring& target) noexcept;

}  // namespace tavelora
