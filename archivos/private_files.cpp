#include "archivos/private_files.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <limits>
#include <optional>
#include <stdexcept>

#include "archivos/trusted_items.h"
#include "base/manejadores.h"
#include "base/path_rules.h"
#include "base/plain_file.h"
#include "base/security_descriptors.h"
#include "base/text.h"

namespace tavelora {

namespace {

bool IsAsciiLetter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

bool IsAcceptablePrivatePath(const std::wstring& path, std::size_t separator) {
  if (separator == std::wstring::npos || path.size() < 3) return false;
  if (path.find(L'\0') != std::wstring::npos) return false;
  const bool drive =
      IsAsciiLetter(path[0]) && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
  const bool doubleBackslash = path[0] == L'\\' && path[1] == L'\\';
  return drive || doubleBackslash;
}

UniqueSecurityDescriptor NewFileDescriptor() {
  UniqueSecurityDescriptor descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSddlPrivateFile, SDDL_REVISION_1,
                                                            descriptor.put(), nullptr))
    throw std::runtime_error("No se pudo proteger el archivo privado.");
  return descriptor;
}

// The descriptor the file will be created with: the existing file's own DACL, protected, or the
// private-file DACL for a new one. A file someone else owns or may change, or one with a second
// name, could have been planted to lend its rights to the secret: it gets the private-file DACL.
UniqueSecurityDescriptor DescriptorFor(const std::wstring& path) {
  UniqueSecurityDescriptor descriptor;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
      throw std::runtime_error("El destino privado no es un archivo normal.");
    // Checked through a handle opened without following links, before its rights are read.
    if (!IsTrustedPath(path)) return NewFileDescriptor();
    PACL dacl = nullptr;
    const DWORD read =
        GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, descriptor.put());
    if (read != ERROR_SUCCESS || !descriptor || dacl == nullptr)
      throw std::runtime_error("No se pudo conservar la protección del archivo privado.");
    // Keeps the file's explicit rights and never lets the folder's inheritable ones in.
    if (!SetSecurityDescriptorControl(descriptor.get(), SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      throw std::runtime_error("No se pudo conservar la DACL protegida.");
    return descriptor;
  }
  const DWORD error = GetLastError();
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
    throw std::runtime_error("No se pudo consultar el destino privado.");
  return NewFileDescriptor();
}

}  // namespace

void WritePrivateFile(const std::wstring& path, std::string_view contents) {
  const std::size_t separator = path.find_last_of(L"\\/");
  if (!IsAcceptablePrivatePath(path, separator) ||
      contents.size() > std::numeric_limits<DWORD>::max())
    throw std::runtime_error("Ruta o tamaño privado no valido.");
  // Secrets are written elevated into folders users may have prepared: no link on the way,
  // neither before the folders are made nor after.
  // The target itself is examined below, with its own message.
  const std::wstring target = NormalizeLocalPath(path);
  const std::size_t last = target.rfind(L'\\');
  const std::wstring folder = target.substr(0, last == 2 ? 3 : last);
  CheckNoRedirection(folder);
  SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  CheckNoRedirection(folder);
  UniqueSecurityDescriptor descriptor = DescriptorFor(target);

  const std::wstring temporary = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
                                 std::to_wstring(GetTickCount64()) + L".tmp";
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  security.lpSecurityDescriptor = descriptor.get();
  security.bInheritHandle = FALSE;
  UniqueHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) throw std::runtime_error("No se pudo crear el temporal privado.");
  DWORD written = 0;
  const bool complete = WriteFile(file.get(), contents.data(), static_cast<DWORD>(contents.size()),
                                  &written, nullptr) &&
                        FlushFileBuffers(file.get()) && written == contents.size();
  file.reset();
  if (complete && MoveFileExW(temporary.c_str(), target.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return;
  DeleteFileW(temporary.c_str());
  throw std::runtime_error("No se pudo guardar el archivo privado.");
}

std::string ReadPrivateFile(const std::wstring& path, std::uint32_t limit) {
  // Backup semantics only so that a folder opens and is refused as not a plain file instead of
  // failing the open; no backup privilege is ever enabled.
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                nullptr));
  if (!file) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    throw std::runtime_error("No se puede leer el archivo privado.");
  }
  const std::optional<std::uint64_t> size = PlainFileSizeWithin(file.get(), limit);
  if (!size) throw std::runtime_error("Archivo privado no valido.");
  std::string contents(static_cast<std::size_t>(*size), '\0');
  if (contents.empty()) return contents;
  DWORD read = 0;
  if (!ReadFile(file.get(), contents.data(), static_cast<DWORD>(contents.size()), &read, nullptr) ||
      read != contents.size())
    throw std::runtime_error("Lectura privada incompleta.");
  return contents;
}

}  // namespace tavelora
