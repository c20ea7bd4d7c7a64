#pragma once
// The real installer, run silently through the stand-in launcher on a test installation of its
// own, and what a user or administrator would look at afterwards.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "comun/install_options.h"
#include "pruebas/apoyo/carpetas.h"

namespace tavelora::pruebas {

// The three installers of the build: this version, the next one, and the one whose programs
// disagree in version.
enum class Instalador { actual, siguiente, mezclado };

// A failure the launcher makes the installer suffer: the n-th call of an import, counted from
// the start or from the first log line that contains `tras`.
struct FalloInyectado {
  std::wstring funcion;
  unsigned n = 1;
  std::wstring error = L"5";
  std::wstring devuelto;  // what the failing call returns; empty for 0
  std::wstring tras;
  // The installer is ended at that call instead, as a forced end or a power cut ends it; its
  // exit code is then kCodigoCorte.
  bool corte = false;
};
inline constexpr DWORD kCodigoCorte = 0xC0DE;

struct Corrida {
  DWORD codigo = 0;
  bool terminada = false;
  std::vector<std::string> lineas;  // the log lines this run added, without time stamps
};

// A run as a failing assertion shows it: its exit code and every line it logged.
[[nodiscard]] std::string Relato(const Corrida& corrida);

// A test installation with everything it may leave behind in the prefix removed again when the
// object goes: agents, service, firewall rules, task, Uninstall key, folders.
class InstalacionReal {
 public:
  InstalacionReal();
  ~InstalacionReal();
  InstalacionReal(const InstalacionReal&) = delete;
  InstalacionReal& operator=(const InstalacionReal&) = delete;

  [[nodiscard]] const std::wstring& carpeta() const { return instalacion_.carpeta(); }
  [[nodiscard]] const std::wstring& sufijo() const { return instalacion_.sufijo(); }
  [[nodiscard]] std::wstring servicio() const { return L"TaveloraNativoUacPrueba-" + sufijo(); }
  [[nodiscard]] std::wstring ruta(const std::wstring& nombre) const {
    return carpeta() + L"\\" + nombre;
  }
  [[nodiscard]] std::wstring copia() const { return ruta(L"agente\\TaveloraAgente.exe"); }
  [[nodiscard]] std::wstring claveDesinstalar() const;
  [[nodiscard]] std::wstring archivoTarea() const;
  // The log the runs write to, outside the test folder so that it outlives an uninstall.
  [[nodiscard]] const std::wstring& registro() const { return registro_; }
  // From now on the runs get no "--registro" and write the installation's default log; their
  // Corrida then carries no lines.
  void UsarRegistroPorDefecto() { registroPorDefecto_ = true; }
  // The Application log source the installation registers, as a key of HKLM.
  [[nodiscard]] std::wstring claveEventos() const {
    return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\TaveloraNativoPrueba-" +
           sufijo();
  }

  // Every later run answers as Windows does in that way of running the installer (the
  // launcher's "--contexto"); empty for Wine's own answers.
  void EnContexto(const std::wstring& contexto) {
    contextos_.clear();
    if (!contexto.empty()) contextos_.push_back(contexto);
  }
  // The same with several contexts at once (LocalSystem in session 0 with nobody at the
  // console, say).
  void EnContextos(const std::vector<std::wstring>& contextos) { contextos_ = contextos; }

  // Runs the installer with the options, "--silencioso", "--carpeta" and "--registro" added.
  Corrida Ejecutar(Instalador instalador, const std::vector<std::wstring>& opciones,
                   const std::vector<FalloInyectado>& fallos = {});
  // The same with another copy of the installer (the installed one, say). Without
  // `registroPropio` the run writes its default log and the lines are not read.
  Corrida EjecutarPrograma(const std::wstring& programa, const std::vector<std::wstring>& opciones,
                           const std::vector<FalloInyectado>& fallos = {},
                           bool registroPropio = true);

  // The paths the operations pending for the next restart would remove or move, of this
  // installation's folder and its siblings only, in their order.
  [[nodiscard]] std::vector<std::wstring> Pendientes() const;
  // A restart as this installation lives it: its agents and its service end as at a shutdown,
  // the pending operations that name its folders are carried out in their order and taken off
  // the list (the others stay), and its service starts again as at boot.
  void ReiniciarSimulado();
  // Starts a run and returns its process, to run another beside it; an interactive one (without
  // "--silencioso") shows its window and boxes.
  [[nodiscard]] HANDLE Lanzar(Instalador instalador, const std::vector<std::wstring>& opciones,
                              bool silenciosa = true);
  // The same for a copy of an installer somewhere else (a download folder, say), silent.
  [[nodiscard]] HANDLE LanzarDesde(const std::wstring& programa,
                                   const std::vector<std::wstring>& opciones);
  Corrida Esperar(HANDLE proceso);

 private:
  std::vector<std::wstring> Linea(const std::wstring& programa,
                                  const std::vector<std::wstring>& opciones,
                                  const std::vector<FalloInyectado>& fallos, bool silenciosa = true,
                                  bool registroPropio = true) const;
  [[nodiscard]] static HANDLE Arrancar(const std::vector<std::wstring>& linea);
  std::vector<std::string> LineasNuevas();

  InstalacionPrueba instalacion_;
  CarpetaTemporal temporal_;
  std::wstring registro_;
  std::size_t leido_ = 0;
  bool registroPorDefecto_ = false;
  std::vector<std::wstring> contextos_;
};

[[nodiscard]] std::wstring RutaInstalador(Instalador instalador);

// The log lines of a file without their time stamps.
[[nodiscard]] std::vector<std::string> LineasDe(const std::wstring& archivo);
// Whether `esperadas` appear in `lineas` in that order (other lines may come between).
[[nodiscard]] bool EnOrden(const std::vector<std::string>& lineas,
                           const std::vector<std::string>& esperadas);
[[nodiscard]] bool Contiene(const std::vector<std::string>& lineas, const std::string& linea);

// "0.19.67.0" of a program's fixed file version; empty when it has none.
[[nodiscard]] std::string VersionDe(const std::wstring& programa);
// A registry value of HKLM as text (REG_SZ) or number (REG_DWORD, in decimal), or as hex bytes.
[[nodiscard]] std::optional<std::wstring> ValorRegistro(const std::wstring& clave,
                                                        const std::wstring& valor);
[[nodiscard]] bool ClaveExiste(const std::wstring& clave);
// Whether a ready agent of the copy runs; the pids of the running ones.
[[nodiscard]] bool AgenteListo(const std::wstring& copia);
// Every file and folder below a folder as sorted relative names, files with their SHA-256,
// leaving out the top-level entries named in `fuera` and every ".log" file.
[[nodiscard]] std::vector<std::wstring> HuellaArbol(const std::wstring& raiz,
                                                    const std::vector<std::wstring>& fuera);
// Gives everyone full control of a file or folder, as its owner could: Wine then reads it back
// as writable by everyone, the one way it shows an item a standard user made or could change.
// Throws when it cannot, or when Wine no longer shows it so.
void AbrirATodos(const std::wstring& ruta);
// Which item of its volume a file or folder is (its file index), 0 when it cannot be opened.
[[nodiscard]] std::uint64_t IndiceDe(const std::wstring& ruta);

// A UTF-16 file with its byte-order mark, as UTF-16 text.
[[nodiscard]] std::wstring LeerUtf16(const std::wstring& ruta);

}  // namespace tavelora::pruebas
