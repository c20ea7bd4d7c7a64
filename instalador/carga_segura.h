#pragma once
// The installer is started elevated from download folders, where any web page can drop a file
// named like a system DLL. It therefore loads no code from its own folder: it imports statically
// only from DLLs that Windows serves from KnownDLLs, and every other system DLL is delay-loaded
// (on first use) from System32 only.

namespace tavelora {

// Restricts this process's DLL search to System32. The very first thing wWinMain does, before
// any delay-loaded function is called.
void RestrictDllSearchToSystem32() noexcept;

}  // namespace tavelora
