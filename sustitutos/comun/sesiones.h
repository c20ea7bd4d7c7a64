#pragma once
// Sessions besides the one Wine has, for the stand-ins and the bench. Windows keeps a process's
// session in the process itself, in its environment block's SessionId ("PEB structure",
// https://learn.microsoft.com/windows/win32/api/winternl/ns-winternl-peb: "The Terminal Services
// session identifier associated with the current process"), which is what Wine answers a
// process's own ProcessIdToSessionId from; and each session has its own object directory,
// \Sessions\<id>\BaseNamedObjects, whose "Global" link leads to the machine's namespace ("Kernel
// object namespaces", https://learn.microsoft.com/windows/win32/termserv/kernel-object-namespaces).
// Wine's server knows one session only: a second one exists here while its directories do.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tavelora::sustitutos {

// The session the process reads as its own (PROCESS_QUERY_INFORMATION | PROCESS_VM_READ).
[[nodiscard]] std::optional<DWORD> SesionSegunElProceso(HANDLE proceso);

// Puts a process, still suspended, into another session (PROCESS_QUERY_INFORMATION |
// PROCESS_VM_OPERATION | PROCESS_VM_WRITE).
[[nodiscard]] bool PonerEnSesion(HANDLE proceso, DWORD sesion);

// Whether the session's object directory exists.
[[nodiscard]] bool ExisteSesion(DWORD sesion);

// A session opened beside Wine's: its object directory, with the links Windows gives one, lives
// as long as this object. Its window stations are those of Wine's own session, where its programs
// draw.
class SesionAbierta {
 public:
  explicit SesionAbierta(DWORD sesion);
  ~SesionAbierta();
  SesionAbierta(const SesionAbierta&) = delete;
  SesionAbierta& operator=(const SesionAbierta&) = delete;
  [[nodiscard]] bool abierta() const { return abierta_; }

 private:
  std::vector<HANDLE> objetos_;
  bool abierta_ = false;
};

}  // namespace tavelora::sustitutos
