#include "pruebas/instalacion/apoyo_instalacion.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "archivos/text.h"
#include "comun/manejadores.h"
#include "paquete/sha256.h"
#include "pruebas/apoyo/procesos.h"
#include "pruebas/apoyo/producto.h"
#include "pruebas/apoyo/version.h"
#include "pruebas/cortafuegos/apoyo_cortafuegos.h"
#include "pruebas/servicio/apoyo_servicio.h"

namespace tavelora::pruebas {

namespace {

constexpr DWORD kLimiteCorridaMs = 180000;
constexpr std::size_t kSello = 25;  // time stamp and space

std::wstring LineaDeOrdenes(const std::vector<std::wstring>& argumentos) {
  std::wstring linea;
  for (const std::wstring& argumento : argumentos) {
    if (!linea.empty()) linea += L' ';
    linea += Citar(argumento);
  }
  return linea;
}

}  // namespace

std::wstring RutaInstalador(Instalador instalador) {
  const wchar_t* nombre = instalador == Instalador::actual ? L"TaveloraNativoInstalar.exe"
                          : instalador == Instalador::siguiente
                              ? L"TaveloraNativoInstalar-siguiente.exe"
                              : L"TaveloraNativoInstalar-mezclado.exe";
  return CarpetaDeLasPruebas() + L"\\" + nombre;
}

InstalacionReal::InstalacionReal() : registro_(temporal_ / L"instalador.log") {}

InstalacionReal::~InstalacionReal() {
  TerminarAgentes(copia());
  QuitarServicio(servicio());
  BorrarReglasQueEmpiezan(servicio());
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, claveDesinstalar().c_str(), KEY_WOW64_64KEY, 0);
  DeleteFileW(archivoTarea().c_str());
}

std::wstring InstalacionReal::claveDesinstalar() const {
  return L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TaveloraNativoPrueba-" +
         sufijo();
}

std::wstring InstalacionReal::archivoTarea() const {
  wchar_t sistema[MAX_PATH] = {};
  GetSystemDirectoryW(sistema, MAX_PATH);
  return std::wstring(sistema) + L"\\Tasks\\Tavelora\\NativoPrueba-" + sufijo();
}

std::vector<std::wstring> InstalacionReal::Linea(Instalador instalador,
                                                 const std::vector<std::wstring>& opciones,
                                                 const std::vector<FalloInyectado>& fallos,
                                                 bool silenciosa) const {
  std::vector<std::wstring> linea = {CarpetaDeLasPruebas() + L"\\LanzadorSustitutos.exe"};
  if (!contexto_.empty()) linea.insert(linea.end(), {L"--contexto", contexto_});
  for (const FalloInyectado& fallo : fallos) {
    linea.insert(linea.end(), {fallo.devuelto.empty() ? L"--fallo" : L"--fallo-valor",
                               fallo.funcion, std::to_wstring(fallo.n), fallo.error});
    if (!fallo.devuelto.empty()) linea.push_back(fallo.devuelto);
    if (!fallo.tras.empty()) linea.insert(linea.end(), {L"--tras", fallo.tras});
  }
  linea.insert(linea.end(), {L"--", RutaInstalador(instalador)});
  if (silenciosa) linea.push_back(L"--silencioso");
  linea.insert(linea.end(), {L"--carpeta", carpeta(), L"--registro", registro_});
  linea.insert(linea.end(), opciones.begin(), opciones.end());
  return linea;
}

HANDLE InstalacionReal::Lanzar(Instalador instalador, const std::vector<std::wstring>& opciones,
                               bool silenciosa) {
  std::wstring linea = LineaDeOrdenes(Linea(instalador, opciones, {}, silenciosa));
  STARTUPINFOW inicio{};
  inicio.cb = sizeof inicio;
  PROCESS_INFORMATION datos{};
  if (!CreateProcessW(nullptr, linea.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &inicio,
                      &datos))
    return nullptr;
  CloseHandle(datos.hThread);
  return datos.hProcess;
}

Corrida InstalacionReal::Esperar(HANDLE proceso) {
  Corrida corrida;
  const UniqueHandle propio(proceso);
  corrida.terminada = WaitForSingleObject(proceso, kLimiteCorridaMs) == WAIT_OBJECT_0;
  if (!corrida.terminada) TerminateProcess(proceso, 99);
  GetExitCodeProcess(proceso, &corrida.codigo);
  corrida.lineas = LineasNuevas();
  return corrida;
}

Corrida InstalacionReal::Ejecutar(Instalador instalador, const std::vector<std::wstring>& opciones,
                                  const std::vector<FalloInyectado>& fallos) {
  const std::vector<std::wstring> linea = Linea(instalador, opciones, fallos);
  const Resultado resultado = pruebas::Ejecutar(
      linea.front(), std::vector<std::wstring>(linea.begin() + 1, linea.end()), kLimiteCorridaMs);
  Corrida corrida;
  corrida.codigo = resultado.codigo;
  corrida.terminada = resultado.terminado;
  corrida.lineas = LineasNuevas();
  return corrida;
}

std::vector<std::string> InstalacionReal::LineasNuevas() {
  const std::vector<std::string> todas = LineasDe(registro_);
  std::vector<std::string> nuevas(
      todas.begin() + static_cast<std::ptrdiff_t>(std::min(leido_, todas.size())), todas.end());
  leido_ = todas.size();
  return nuevas;
}

std::vector<std::string> LineasDe(const std::wstring& archivo) {
  std::vector<std::string> lineas;
  if (!Existe(archivo)) return lineas;
  const std::string texto = LeerArchivo(archivo);
  std::size_t inicio = 0;
  while (inicio < texto.size()) {
    std::size_t fin = texto.find("\r\n", inicio);
    if (fin == std::string::npos) fin = texto.size();
    const std::string linea = texto.substr(inicio, fin - inicio);
    lineas.push_back(linea.size() >= kSello ? linea.substr(kSello) : linea);
    inicio = fin + 2;
  }
  return lineas;
}

bool EnOrden(const std::vector<std::string>& lineas, const std::vector<std::string>& esperadas) {
  auto desde = lineas.begin();
  for (const std::string& esperada : esperadas) {
    desde = std::find(desde, lineas.end(), esperada);
    if (desde == lineas.end()) return false;
    ++desde;
  }
  return true;
}

bool Contiene(const std::vector<std::string>& lineas, const std::string& linea) {
  return std::find(lineas.begin(), lineas.end(), linea) != lineas.end();
}

std::string VersionDe(const std::wstring& programa) {
  const VersionDeArchivo version = LeerVersion(programa);
  if (!version.leida) return {};
  return std::to_string(HIWORD(version.archivoMS)) + "." +
         std::to_string(LOWORD(version.archivoMS)) + "." +
         std::to_string(HIWORD(version.archivoLS)) + "." +
         std::to_string(LOWORD(version.archivoLS));
}

std::optional<std::wstring> ValorRegistro(const std::wstring& clave, const std::wstring& valor) {
  DWORD tipo = 0;
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, clave.c_str(), valor.c_str(),
                   RRF_RT_ANY | RRF_SUBKEY_WOW6464KEY, &tipo, nullptr, &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  std::vector<std::uint8_t> datos(bytes + 2);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, clave.c_str(), valor.c_str(),
                   RRF_RT_ANY | RRF_SUBKEY_WOW6464KEY, &tipo, datos.data(),
                   &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  if (tipo == REG_SZ) return std::wstring(reinterpret_cast<const wchar_t*>(datos.data()));
  if (tipo == REG_DWORD) return std::to_wstring(*reinterpret_cast<const DWORD*>(datos.data()));
  std::wstring hex;
  const wchar_t* digitos = L"0123456789ABCDEF";
  for (DWORD i = 0; i < bytes; ++i) {
    hex += digitos[datos[i] >> 4];
    hex += digitos[datos[i] & 15];
  }
  return hex;
}

bool ClaveExiste(const std::wstring& clave) {
  UniqueKey abierta;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, clave.c_str(), 0, KEY_READ | KEY_WOW64_64KEY,
                       abierta.put()) == ERROR_SUCCESS;
}

bool AgenteListo(const std::wstring& copia) {
  for (DWORD pid : AgentesDe(copia))
    if (LeerEstado(L"listo", pid) == Estado::encendido) return true;
  return false;
}

namespace {

void Recorrer(const std::wstring& raiz, const std::wstring& relativa,
              const std::vector<std::wstring>& fuera, std::vector<std::wstring>& lista) {
  WIN32_FIND_DATAW entrada{};
  const std::wstring carpeta = relativa.empty() ? raiz : raiz + L"\\" + relativa;
  UniqueFind busqueda(FindFirstFileW((carpeta + L"\\*").c_str(), &entrada));
  if (!busqueda) return;
  do {
    const std::wstring nombre = entrada.cFileName;
    if (nombre == L"." || nombre == L"..") continue;
    if (relativa.empty() && std::find(fuera.begin(), fuera.end(), nombre) != fuera.end()) continue;
    const std::wstring ruta = relativa.empty() ? nombre : relativa + L"\\" + nombre;
    if ((entrada.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      lista.push_back(ruta + L"\\");
      Recorrer(raiz, ruta, fuera, lista);
    } else if (!nombre.ends_with(L".log")) {
      lista.push_back(ruta + L"=" + Utf8ToUtf16(Sha256FileHex(raiz + L"\\" + ruta)));
    }
  } while (FindNextFileW(busqueda.get(), &entrada));
}

}  // namespace

std::vector<std::wstring> HuellaArbol(const std::wstring& raiz,
                                      const std::vector<std::wstring>& fuera) {
  std::vector<std::wstring> lista;
  Recorrer(raiz, L"", fuera, lista);
  std::sort(lista.begin(), lista.end());
  return lista;
}

std::wstring LeerUtf16(const std::wstring& ruta) {
  const std::string bytes = LeerArchivo(ruta);
  std::wstring texto(bytes.size() / 2, L'\0');
  std::copy_n(bytes.data(), texto.size() * 2, reinterpret_cast<char*>(texto.data()));
  if (!texto.empty() && texto.front() == L'\xFEFF') texto.erase(0, 1);
  return texto;
}

}  // namespace tavelora::pruebas
