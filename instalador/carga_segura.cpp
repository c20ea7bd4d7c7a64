#include "instalador/carga_segura.h"

#include <windows.h>
#include <delayimp.h>

#include <string>

namespace tavelora {
namespace {

using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);

// Windows 7 has SetDefaultDllDirectories only with its loader update, so it is looked up.
SetDefaultDllDirectoriesFunction FindSetDefaultDllDirectories() noexcept {
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<SetDefaultDllDirectoriesFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
}

// Loads a delay-loaded DLL by its full System32 path, whatever the search order of the system
// is, so that a file of that name beside the installer is never the one loaded.
HMODULE LoadFromSystem32(const char* name) noexcept {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  std::wstring path(folder, length);
  path += L'\\';
  for (const char* c = name; *c != '\0'; ++c) {
    // DLL names in the import tables are plain ASCII.
    if (static_cast<unsigned char>(*c) >= 0x80 || *c == '\\' || *c == '/' || *c == ':')
      return nullptr;
    path += static_cast<wchar_t>(*c);
  }
  // The DLL's own dependencies are then looked for in System32 first, not in the installer's
  // folder.
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

FARPROC WINAPI DelayLoadHook(unsigned notification, PDelayLoadInfo info) {
  if (notification == dliNotePreLoadLibrary && info != nullptr && info->szDll != nullptr)
    return reinterpret_cast<FARPROC>(LoadFromSystem32(info->szDll));
  return nullptr;
}

}  // namespace

void RestrictDllSearchToSystem32() noexcept {
  if (const auto setDefault = FindSetDefaultDllDirectories())
    setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
  else
    SetDllDirectoryW(L"");  // at least the current folder leaves the search
}

}  // namespace tavelora

// The runtime's delay-load helper asks this hook before it loads a DLL; defining it here
// replaces the runtime's empty default.
PfnDliHook __pfnDliNotifyHook2 = tavelora::DelayLoadHook;
