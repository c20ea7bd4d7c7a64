#pragma once
// Folders for tests: each test its own installation under the test root, throw-away folders
// elsewhere, and folder links planted the only way Wine keeps them (a Unix symbolic link).

#include <filesystem>
#include <string>
#include <vector>

namespace tavelora::pruebas {

inline constexpr wchar_t kRaizPruebas[] = L"C:\\TaveloraNativo\\pruebas-etapa8";

// A random hexadecimal suffix of the given length.
[[nodiscard]] std::wstring SufijoAleatorio(std::size_t digits = 16);

// A test installation folder C:\TaveloraNativo\pruebas-etapa8\TaveloraNativoUacPrueba-<suffix>,
// not created; removed with its sibling folders ("-escritorio", "-identidad", "-cuenta",
// "-registro") when the object goes.
class InstalacionPrueba {
 public:
  InstalacionPrueba();
  ~InstalacionPrueba();
  InstalacionPrueba(const InstalacionPrueba&) = delete;
  InstalacionPrueba& operator=(const InstalacionPrueba&) = delete;

  [[nodiscard]] const std::wstring& carpeta() const { return carpeta_; }
  [[nodiscard]] const std::wstring& sufijo() const { return sufijo_; }

 private:
  std::wstring sufijo_;
  std::wstring carpeta_;
};

// A fresh empty folder of the test's own (under C:\TaveloraNativo\pruebas-tmp), removed at the end.
class CarpetaTemporal {
 public:
  CarpetaTemporal();
  ~CarpetaTemporal();
  CarpetaTemporal(const CarpetaTemporal&) = delete;
  CarpetaTemporal& operator=(const CarpetaTemporal&) = delete;

  [[nodiscard]] const std::wstring& ruta() const { return ruta_; }
  [[nodiscard]] std::wstring operator/(const std::wstring& nombre) const {
    return ruta_ + L"\\" + nombre;
  }

 private:
  std::wstring ruta_;
};

// Unix path behind a Windows path of the prefix.
[[nodiscard]] std::string RutaUnix(const std::wstring& windowsPath);

// Plants a folder link at `enlace` pointing at the existing folder `destino` and checks that
// Windows now reports it as a reparse point. Wine deletes a link's target when the link is
// deleted: point links only at throw-away folders.
void PlantarEnlaceCarpeta(const std::wstring& enlace, const std::wstring& destino);

// Moves a planted link itself to a new name, as Windows' MoveFileExW does with a link.
void MoverEnlace(const std::wstring& enlace, const std::wstring& nuevo);

// Removes a tree without following links (the link is unlinked on the Unix side).
void BorrarArbol(const std::wstring& ruta);

// Writes a whole file (creating nothing above it) and reads one back.
void EscribirArchivo(const std::wstring& ruta, const std::string& contenido);
[[nodiscard]] std::string LeerArchivo(const std::wstring& ruta);
[[nodiscard]] bool Existe(const std::wstring& ruta);

// Every file and folder below a folder, sorted relative names: folders end with "\", files
// carry "=" and their contents. Two calls compare equal only if nothing changed in between.
[[nodiscard]] std::vector<std::wstring> ContenidoArbol(const std::wstring& raiz);

}  // namespace tavelora::pruebas
