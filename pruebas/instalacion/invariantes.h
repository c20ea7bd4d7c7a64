#pragma once
// What must hold after every run, failure or restart that a test installation goes through: one
// complete working installation of one version or no trace of it besides the identity, an exit
// code that tells what happened, an identity that is never lost unless wiped, no operation
// waiting for the restart that names a file of the current installation, and a detection rule
// that sees exactly the complete installation there is.

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace tavelora::pruebas {

// A test installation of the prefix, by its folder; nothing here changes it.
struct Lugar {
  std::wstring carpeta;
  std::wstring sufijo;

  [[nodiscard]] std::wstring ruta(const std::wstring& nombre) const {
    return carpeta + L"\\" + nombre;
  }
  [[nodiscard]] std::wstring copia() const { return ruta(L"agente\\TaveloraAgente.exe"); }
  [[nodiscard]] std::wstring servicio() const { return L"TaveloraNativoUacPrueba-" + sufijo; }
  [[nodiscard]] std::wstring claveDesinstalar() const;
  [[nodiscard]] std::wstring archivoTarea() const;
  [[nodiscard]] std::string nombreTarea() const;
  [[nodiscard]] std::wstring apartada() const { return carpeta + L"-identidad"; }
  [[nodiscard]] std::wstring accesoEscritorio() const {
    return carpeta + L"-escritorio\\Tavelora.lnk";
  }
};

// What the sequence expects of the installation before a step is judged.
struct Esperado {
  std::string version;  // empty: nothing installed
  // "tarea" of the record and whether the task is there; nothing when no run could tell.
  std::optional<std::string> tarea;
  std::optional<bool> inicio;
  std::string identidad;  // the identity file's text; empty when there is none to keep
  // A failed uninstall stopped half-way: a later run carries on, meanwhile a mixture is allowed.
  bool desinstalacionAMedias = false;
};

// Everything a step may change that an exit code 170 promises to leave alone.
struct Foto {
  std::vector<std::wstring> arbol;
  DWORD estadoServicio = 0;
  std::wstring binarioServicio;
  std::vector<std::wstring> entrada;
  std::wstring tarea;
  std::vector<DWORD> agentes;
  std::vector<std::wstring> identidad;
};
[[nodiscard]] Foto Fotografiar(const Lugar& lugar);
// The differences between two photographs, one line each.
[[nodiscard]] std::vector<std::string> Diferencias(const Foto& antes, const Foto& despues);

// Whether anything of an installation is there, besides the identity and files that go at the
// next restart.
[[nodiscard]] bool HayRastro(const Lugar& lugar);

// The version of the installed agent copy, "" when there is none.
[[nodiscard]] std::string VersionInstalada(const Lugar& lugar);

// Checks (a), (c), (d) and (e) against the expectation: each broken rule is one line, led by its
// letter. (e) applies the Intune detection rule of the build (build/winget) to the installation.
[[nodiscard]] std::vector<std::string> Comprobar(const Lugar& lugar, const Esperado& esperado);

// The operations waiting for the restart: source and target, without the "\??\" prefix.
[[nodiscard]] std::vector<std::pair<std::wstring, std::wstring>> PendientesDelReinicio();

}  // namespace tavelora::pruebas
