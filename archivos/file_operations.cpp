#include "archivos/file_operations.h"

#include <windows.h>

#include <optional>
#include <stdexcept>

#include "archivos/held_files.h"
#include "archivos/protected_folders.h"
#include "archivos/trusted_items.h"
#include "base/manejadores.h"
#include "base/path_rules.h"
#include "base/plain_file.h"
#include "base/sha256.h"

namespace tavelora {

namespace {

constexpr int kCopyAttempts = 5;
constexpr DWORD kCopyRetryPauseMs = 200;
constexpr std::size_t kSaveFileLimit = 67108864;
// A drive root or a short folder right below it ("C:\Programas" is 12 units) is never deleted.
constexpr std::size_t kShortestDeletablePath = 12;
constexpr unsigned kDeepestLevel = 64;
constexpr DWORD kListingBufferBytes = 65536;
// The caller's log carries the prefix of the step that deletes.
constexpr char kHeldPrefix[] = "";

bool IsDotOrDotDot(const wchar_t* name) {
  return (name[0] == L'.' && name[1] == L'\0') ||
         (name[0] == L'.' && name[1] == L'.' && name[2] == L'\0');
}

bool IsAbsence(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Whether a plain path names just what it says: Windows trims nothing from it and reads no device
// into it. A listed name that fails this ("a.", "...", "x ", "CON") is reachable only through the
// exact form.
bool AddressesItself(const std::wstring& path) {
  try {
    return NormalizeLocalPath(path) == path;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// "C:\carpeta\" names the same folder as "C:\carpeta": measured and used without the backslash.
std::wstring WithoutTrailingBackslashes(std::wstring path) {
  while (path.size() > 3 && path.back() == L'\\') path.pop_back();
  return path;
}

bool IsLogFileName(const std::wstring& name) {
  return name.size() >= 5 &&
         EqualsIgnoringAsciiCase(std::wstring_view(name).substr(name.size() - 4), L".log");
}

// Names in the folder behind an open handle, "." and ".." left out. The listing goes through the
// handle whose final path was checked, never through the path again; a folder that cannot be
// listed gives no names (its own deletion then fails, as it is not empty).
std::vector<std::wstring> EntriesOf(HANDLE folder) {
  std::vector<std::wstring> names;
  // Our own handle holds DELETE without sharing it, so the listing handle must share delete.
  UniqueHandle listing(ReOpenFile(folder, FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!listing) return names;
  std::vector<std::uint64_t> buffer(kListingBufferBytes / sizeof(std::uint64_t));
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(listing.get(), kind, buffer.data(), kListingBufferBytes)) {
    kind = FileIdBothDirectoryInfo;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
      const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(name);
      if (entry->NextEntryOffset == 0) break;
      bytes += entry->NextEntryOffset;
    }
  }
  return names;
}

void DeleteItemInside(const std::wstring& path, const std::wstring& parentFinal, unsigned depth,
                      DeletionCounts& counts) {
  // No FILE_SHARE_DELETE: nobody can rename or delete the item while it is held.
  // Opened exactly as listed: a plain path would lose a trailing dot or space, or turn "..."
  // into the parent.
  UniqueHandle item(
      CreateFileW(ExactPathForm(path).c_str(), DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!item) {
    if (!IsAbsence(GetLastError())) ++counts.failed;
    return;
  }
  const std::wstring final = FinalPathOf(item.get());
  BY_HANDLE_FILE_INFORMATION information{};
  if (depth > kDeepestLevel || !GetFileInformationByHandle(item.get(), &information) ||
      !IsStrictlyInside(final, parentFinal)) {
    ++counts.failed;
    return;
  }
  const DWORD attributes = information.dwFileAttributes;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    for (const std::wstring& name : EntriesOf(item.get()))
      DeleteItemInside(path + L"\\" + name, final, depth + 1, counts);
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (SetFileInformationByHandle(item.get(), FileDispositionInfo, &disposition, sizeof disposition))
    ++counts.deleted;
  else
    ++counts.failed;
}

[[noreturn]] void ThrowNotRemoved() {
  throw std::runtime_error("No se pudo quitar el archivo ni aplazarlo.");
}

std::wstring DeletablePath(const std::wstring& path) {
  const std::wstring item = WithoutTrailingBackslashes(NormalizeLocalPath(path));
  if (item.size() < kShortestDeletablePath)
    throw std::runtime_error("Ruta de borrado demasiado corta.");
  return item;
}

constexpr unsigned kSetAsideAttempts = 16;
constexpr wchar_t kWaitingNameMark[] = L".quitar-";

std::wstring Hex(std::uint64_t value) {
  constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring text;
  do {
    text.insert(text.begin(), kDigits[value & 15]);
    value >>= 4;
  } while (value != 0);
  return text;
}

// Windows carries out a boot-time deletion by path: scheduled under its own name, a file would
// take with it whatever a later run puts under that name before the restart. So the file first
// moves to a name nobody else uses, in the same folder, and only that name is scheduled. A file
// that cannot even be renamed is not scheduled at all.
bool ScheduleFileUnderOwnName(const std::wstring& exact, const HeldFileLog& log) {
  const std::wstring base =
      exact + kWaitingNameMark + Hex(GetCurrentProcessId()) + L"-" + Hex(GetTickCount64()) + L"-";
  for (unsigned attempt = 0; attempt < kSetAsideAttempts; ++attempt) {
    const std::wstring own = base + Hex(attempt);
    if (RetryWhileHeld(
            [&] {
              return MoveFileExW(exact.c_str(), own.c_str(), MOVEFILE_WRITE_THROUGH) != FALSE;
            },
            exact, log, kHeldPrefix)) {
      if (MoveFileExW(own.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return true;
      (void)MoveFileExW(own.c_str(), exact.c_str(), MOVEFILE_WRITE_THROUGH);  // as it was
      return false;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  return false;
}

// `item` is a normalized path followed by names exactly as listed, and is only ever touched
// through its exact form: each entry is the one that was listed and lies one level deeper, so
// the walk always ends. `postpone` says whether the item may wait for the restart: its folder
// is the protected root or a folder below it that no one else could have written. Returns
// whether something was left for the next restart.
bool DeleteListedTree(const std::wstring& item, bool postpone, bool isProtectedRoot, unsigned depth,
                      const HeldFileLog& log) {
  if (depth > kDeepestLevel) ThrowNotRemoved();
  // Checked again at every level: a link anywhere in the tree stops the deletion before it
  // reaches what the link points at.
  CheckListedPathNoRedirection(item);
  const std::wstring exact = ExactPathForm(item);
  const DWORD attributes = GetFileAttributesW(exact.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (IsAbsence(GetLastError())) return false;
    throw std::runtime_error("No se pudo examinar lo que se quita.");
  }
  bool postponed = false;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // A folder a user could write is one where a link could stand by the restart.
    const bool postponeEntries = postpone && (isProtectedRoot || IsTrustedPath(exact));
    WIN32_FIND_DATAW entry{};
    UniqueFind find(FindFirstFileW((exact + L"\\*").c_str(), &entry));
    if (find) {
      do {
        if (!IsDotOrDotDot(entry.cFileName))
          postponed = DeleteListedTree(item + L"\\" + entry.cFileName, postponeEntries, false,
                                       depth + 1, log) ||
                      postponed;
      } while (FindNextFileW(find.get(), &entry));
    }
    find.reset();
    if (RetryWhileHeld([&] { return RemoveDirectoryW(exact.c_str()) != FALSE; }, exact, log,
                       kHeldPrefix))
      return postponed;
    // A folder whose child was only scheduled is not empty yet, so it is scheduled after it,
    // under its own name: at boot Windows removes a folder only when it is empty, so it can
    // never take along what a later run put inside it.
    if (!postpone || !MoveFileExW(exact.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
      ThrowNotRemoved();
    return true;
  }
  if (RetryWhileHeld([&] { return DeleteFileW(exact.c_str()) != FALSE; }, exact, log, kHeldPrefix))
    return postponed;
  if (!postpone || !ScheduleFileUnderOwnName(exact, log)) ThrowNotRemoved();
  return true;
}

// Whether an item may be postponed: it is the tree's root, or lies inside it with every folder
// from the root down to its own folder trusted.
bool MayPostpone(const std::wstring& item, const ProtectedTree& tree) {
  const std::wstring& root = tree.root();
  if (root.empty()) return false;
  if (EqualsIgnoringAsciiCase(item, root)) return true;
  if (!IsStrictlyInside(item, root)) return false;
  for (std::size_t at = item.find(L'\\', root.size() + 1); at != std::wstring::npos;
       at = item.find(L'\\', at + 1))
    if (!IsTrustedPath(item.substr(0, at))) return false;
  return true;
}

// A name beside the file for writing it whole before it takes the file's place: this process's
// and this moment's, so that CREATE_NEW and a no-replace copy never meet someone else's.
std::wstring TemporaryBeside(const std::wstring& file) {
  return file + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
         std::to_wstring(GetTickCount64()) + L".tmp";
}

}  // namespace

// Copied whole beside the target and checked there, then moved over it in one step, as a save
// is written: a run ended meanwhile (a power cut, a forced end) leaves the old file or the new
// one, and a copy that does not match never takes the target's place.
void CopyVerified(const std::wstring& source, const std::wstring& target) {
  const std::wstring from = NormalizeLocalPath(source);
  CheckNoRedirection(from);
  const std::wstring to = NormalizeLocalPath(target);
  CheckNoRedirection(to);
  const std::wstring temporary = TemporaryBeside(to);
  const auto fail = [&temporary](const char* message) {
    DeleteFileW(temporary.c_str());
    return std::runtime_error(message);
  };
  if (!CopyFileW(from.c_str(), temporary.c_str(), TRUE))
    throw fail("No se pudo copiar un archivo de instalación.");
  if (Sha256FileHex(temporary) != Sha256FileHex(from)) throw fail("La copia SHA-256 no coincide.");
  if (!RetryWhileHeld(
          [&] {
            return MoveFileExW(temporary.c_str(), to.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
          },
          to, HeldFileLog(), ""))
    throw fail("No se pudo copiar un archivo de instalación.");
}

void CopyVerifiedFrom(HANDLE source, const std::wstring& target) {
  const std::wstring to = NormalizeLocalPath(target);
  CheckNoRedirection(to);
  const auto notCopied = [] {
    return std::runtime_error("No se pudo copiar un archivo de instalación.");
  };
  const std::optional<std::uint64_t> size = source != nullptr && source != INVALID_HANDLE_VALUE
                                                ? PlainFileSizeWithin(source, kSaveFileLimit)
                                                : std::nullopt;
  LARGE_INTEGER start{};
  if (!size || !SetFilePointerEx(source, start, nullptr, FILE_BEGIN)) throw notCopied();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
  DWORD read = 0;
  if (!bytes.empty() &&
      (!ReadFile(source, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) ||
       read != bytes.size()))
    throw notCopied();
  // As a save: written whole beside the target, then moved over it, so that a run ended
  // meanwhile leaves the old copy or the new one, never a program cut short.
  try {
    SaveFile(to, bytes);
  } catch (const std::exception&) {
    throw notCopied();
  }
  if (Sha256FileHex(to) != HexLower(Sha256Of(bytes.data(), bytes.size())))
    throw std::runtime_error("La copia SHA-256 no coincide.");
}

void CopyVerifiedWithRetry(const std::wstring& source, const std::wstring& target) {
  for (int attempt = 1;; ++attempt) {
    try {
      CopyVerified(source, target);
      return;
    } catch (const std::exception&) {
      if (attempt == kCopyAttempts) throw;
    }
    Sleep(kCopyRetryPauseMs);
  }
}

void CopyBackupTree(const std::wstring& source, const std::wstring& target,
                    const std::vector<std::wstring>& leftOut) {
  const std::wstring from = NormalizeLocalPath(source);
  CheckNoRedirection(from);
  CreateProtectedFolder(target, true);
  const std::wstring to = NormalizeLocalPath(target);
  WIN32_FIND_DATAW entry{};
  UniqueFind find(FindFirstFileW((from + L"\\*").c_str(), &entry));
  if (!find) throw std::runtime_error("No se pudo enumerar el respaldo.");
  do {
    if (IsDotOrDotDot(entry.cFileName)) continue;
    const std::wstring name = entry.cFileName;
    bool skipped = false;
    for (const std::wstring& left : leftOut) skipped = skipped || name == left;
    if (skipped) continue;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      throw std::runtime_error("El respaldo contiene un enlace.");
    // The copy goes by plain paths: an entry they would not reach exactly ("...", "a.") would
    // copy another item in its place, or the folder itself again.
    const std::wstring item = from + L"\\" + name;
    if (!AddressesItself(item))
      throw std::runtime_error("No se pudo copiar un archivo de instalación.");
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      CopyBackupTree(item, to + L"\\" + name, {});
    else if (!IsLogFileName(name))
      CopyVerifiedWithRetry(item, to + L"\\" + name);
  } while (FindNextFileW(find.get(), &entry));
  // A listing cut short would make an incomplete backup look complete.
  if (GetLastError() != ERROR_NO_MORE_FILES)
    throw std::runtime_error("No se pudo enumerar el respaldo.");
}

void SaveFile(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
  const std::wstring file = NormalizeLocalPath(path);
  CheckNoRedirection(file);
  const auto notSaved = [] { return std::runtime_error("No se pudo guardar el archivo."); };
  // Refused before anything is written, so that an oversized save never touches what is there.
  if (bytes.size() > kSaveFileLimit) throw notSaved();
  // Written whole beside the target, then moved over it in one step: a run ended at any moment
  // (a power cut, a forced end) leaves the old file or the new one, never a truncated one. The
  // name is this process's and this moment's, and CREATE_NEW never opens what someone else made.
  const std::wstring temporary = TemporaryBeside(file);
  bool written = false;
  {
    UniqueHandle handle(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) throw notSaved();
    DWORD count = 0;
    written = (bytes.empty() || (WriteFile(handle.get(), bytes.data(),
                                           static_cast<DWORD>(bytes.size()), &count, nullptr) &&
                                 count == bytes.size())) &&
              FlushFileBuffers(handle.get());
  }
  // A scanner may hold the old file (or the fresh one) for a moment: the move waits it out.
  if (written && RetryWhileHeld(
                     [&] {
                       return MoveFileExW(temporary.c_str(), file.c_str(),
                                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
                              FALSE;
                     },
                     file, HeldFileLog(), ""))
    return;
  DeleteFileW(temporary.c_str());
  throw notSaved();
}

std::vector<std::uint8_t> ReadFileLimited(const std::wstring& path, std::uint32_t limit) {
  const std::wstring file = NormalizeLocalPath(path);
  CheckNoRedirection(file);
  UniqueHandle handle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  const std::optional<std::uint64_t> size =
      handle ? PlainFileSizeWithin(handle.get(), limit) : std::nullopt;
  if (!size) throw std::runtime_error("No se pudo leer el archivo limitado.");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
  if (bytes.empty()) return bytes;
  DWORD read = 0;
  if (!ReadFile(handle.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) ||
      read != bytes.size())
    throw std::runtime_error("Lectura incompleta.");
  return bytes;
}

namespace {

// Counts the waiting files below; false as soon as anything else shows up.
bool OnlyWaitingBelow(const std::wstring& exact, unsigned depth, unsigned& waiting) {
  if (depth > kDeepestLevel) return false;
  WIN32_FIND_DATAW entry{};
  UniqueFind find(FindFirstFileW((exact + L"\\*").c_str(), &entry));
  if (!find) return false;
  do {
    if (IsDotOrDotDot(entry.cFileName)) continue;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
    const std::wstring name = entry.cFileName;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (!OnlyWaitingBelow(exact + L"\\" + name, depth + 1, waiting)) return false;
    } else if (name.find(kWaitingNameMark) == std::wstring::npos) {
      return false;
    } else {
      ++waiting;
    }
  } while (FindNextFileW(find.get(), &entry));
  return GetLastError() == ERROR_NO_MORE_FILES;
}

}  // namespace

bool OnlyWaitingForRestart(const std::wstring& folder) noexcept {
  try {
    const std::wstring exact =
        ExactPathForm(WithoutTrailingBackslashes(NormalizeLocalPath(folder)));
    const DWORD attributes = GetFileAttributesW(exact.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return false;
    unsigned waiting = 0;
    return OnlyWaitingBelow(exact, 0, waiting) && waiting > 0;
  } catch (...) {
    return false;
  }
}

void DeleteTree(const std::wstring& path, const HeldFileLog& log) {
  (void)DeleteListedTree(DeletablePath(path), false, false, 0, log);
}

bool DeleteTree(const std::wstring& path, const ProtectedTree& postponeWithin,
                const HeldFileLog& log) {
  const std::wstring item = DeletablePath(path);
  return DeleteListedTree(item, MayPostpone(item, postponeWithin),
                          EqualsIgnoringAsciiCase(item, postponeWithin.root()), 0, log);
}

DeletionCounts DeleteTreeInside(const std::wstring& root, const std::wstring& target) noexcept {
  DeletionCounts counts;
  try {
    std::wstring rootPath;
    try {
      rootPath = NormalizeLocalPath(root);
    } catch (const std::exception&) {
      ++counts.failed;
      return counts;
    }
    // Its entries are joined to it and opened through the exact form, which would keep a
    // doubled backslash.
    const std::wstring targetPath = WithoutTrailingBackslashes(NormalizeLocalPath(target));
    if (!IsStrictlyInside(targetPath, rootPath)) {
      ++counts.failed;
      return counts;
    }
    UniqueHandle rootHandle(CreateFileW(rootPath.c_str(), SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr));
    if (!rootHandle) {
      if (!IsAbsence(GetLastError())) ++counts.failed;
      return counts;
    }
    // The root must really be where its name says: no link at it or anywhere above it.
    BY_HANDLE_FILE_INFORMATION information{};
    const std::wstring rootFinal = FinalPathOf(rootHandle.get());
    if (!GetFileInformationByHandle(rootHandle.get(), &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        !EqualsIgnoringAsciiCase(rootFinal, rootPath)) {
      ++counts.failed;
      return counts;
    }
    DeleteItemInside(targetPath, rootFinal, 0, counts);
  } catch (...) {
    ++counts.failed;
  }
  return counts;
}

}  // namespace tavelora
