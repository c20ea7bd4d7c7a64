#pragma once
// Path operations of the service folders: absolute forms, comparisons, the redirection walk and
// the protection every placed file and folder receives.

#include <string>

namespace tavelora {

// GetFullPathNameW form. Throws "Ruta del servicio no valida." (empty, or a NUL inside) and
// "Ruta del servicio demasiado larga.".
[[nodiscard]] std::wstring FullServicePath(const std::wstring& path);

// Whether both absolute forms are equal ignoring case. Throws what FullServicePath throws.
[[nodiscard]] bool SameServicePath(const std::wstring& first, const std::wstring& second);

// The text before the last "\" or "/"; the whole path when it has neither.
[[nodiscard]] std::wstring ParentFolderOf(const std::wstring& path);

// Owner Administrators and the protected service descriptor for a folder or a file. Throws
// "No se pudo preparar la protección del servicio." and "No se pudo proteger la instalación del
// servicio.".
void ProtectServicePath(const std::wstring& path, bool isFolder);

// Refuses an existing folder on the way (from the first one below the drive) or the path itself
// when it is a reparse point: "La carpeta del servicio tiene una redirección.".
void CheckServiceFolderNoRedirection(const std::wstring& path);

}  // namespace tavelora
