#pragma once
// Rules every elevated file-system operation applies to its paths first: a local drive-letter
// path with no reparse point (link, junction, mount point) anywhere on the way.

#include <windows.h>

#include <string>

namespace tavelora {

// Holds 32,768 UTF-16 units, the longest path Windows handles.
inline constexpr DWORD kPathBufferUnits = 32768;

// GetFullPathNameW form of the path. Throws "Ruta vacía o no válida.", "Ruta demasiado larga."
// or "Se exige una ruta local absoluta.".
[[nodiscard]] std::wstring NormalizeLocalPath(const std::wstring& path);

// Normalizes, then refuses a path whose existing components include a reparse point:
// "La ruta tiene una redirección.".
void CheckNoRedirection(const std::wstring& path);

// The same walk on the path exactly as given, without normalizing; its messages are
// "Se exige una ruta local absoluta." and "La ruta tiene una redireccion." (no accent).
void CheckLocalPathNoRedirection(const std::wstring& path);

// The "\\?\" form of a drive-letter path. Windows takes every name in it as it stands: it trims
// no trailing dot or space, reads no "..." as a parent and no "CON" as a device. Names read from
// a folder are addressed through it, so that the item touched is the item that was listed.
[[nodiscard]] std::wstring ExactPathForm(const std::wstring& path);

// CheckNoRedirection for a normalized path extended by names exactly as a folder listed them:
// nothing is normalized and every component is queried through ExactPathForm. Throws
// "Se exige una ruta local absoluta." and "La ruta tiene una redirección.".
void CheckListedPathNoRedirection(const std::wstring& path);

// Drive-letter path the open handle really refers to; empty when unknown or on the network.
[[nodiscard]] std::wstring FinalPathOf(HANDLE handle);

// Whether child lies below parent (never itself); ASCII letters compared without case.
[[nodiscard]] bool IsStrictlyInside(const std::wstring& child, const std::wstring& parent);

// Whether the two paths normalize to the same text, ASCII letters compared without case.
[[nodiscard]] bool SamePath(const std::wstring& first, const std::wstring& second);

// Compares ASCII letters A to Z without case and every other unit exactly.
[[nodiscard]] bool EqualsIgnoringAsciiCase(std::wstring_view first, std::wstring_view second);

}  // namespace tavelora
