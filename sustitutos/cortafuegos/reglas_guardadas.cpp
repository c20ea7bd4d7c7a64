#include "sustitutos/cortafuegos/reglas_guardadas.h"

#include <objbase.h>

#include <string_view>
#include <utility>

#include "base/manejadores.h"

namespace tavelora::sustitutos {

namespace {

constexpr wchar_t kVersion[] = L"v2.30";

struct Perfil {
  LONG bit;
  const wchar_t* nombre;
};
constexpr Perfil kPerfiles[] = {{NET_FW_PROFILE2_DOMAIN, L"Domain"},
                                {NET_FW_PROFILE2_PRIVATE, L"Private"},
                                {NET_FW_PROFILE2_PUBLIC, L"Public"}};

std::vector<std::wstring> Partir(const std::wstring& texto, wchar_t separador) {
  std::vector<std::wstring> partes;
  std::size_t inicio = 0;
  for (;;) {
    const std::size_t fin = texto.find(separador, inicio);
    partes.push_back(texto.substr(inicio, fin - inicio));
    if (fin == std::wstring::npos) return partes;
    inicio = fin + 1;
  }
}

void Anadir(std::wstring& texto, const wchar_t* clave, const std::wstring& valor) {
  texto += clave;
  texto += L'=';
  texto += valor;
  texto += L'|';
}

// "Any" is what Windows leaves out of a rule's text; a list is one entry per item.
void AnadirDirecciones(std::wstring& texto, const wchar_t* clave4, const wchar_t* clave6,
                       const std::wstring& lista) {
  if (lista == L"*" || lista.empty()) return;
  for (const std::wstring& item : Partir(lista, L','))
    Anadir(texto, item.find(L':') == std::wstring::npos ? clave4 : clave6, item);
}

void Juntar(std::wstring& lista, const std::wstring& item) {
  lista = lista == L"*" ? item : lista + L"," + item;
}

UniqueKey AbrirAlmacen(REGSAM acceso) {
  UniqueKey clave;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kClaveReglas, 0, nullptr, 0, acceso, nullptr, clave.put(),
                      nullptr) != ERROR_SUCCESS)
    return {};
  return clave;
}

HRESULT Escribir(HKEY clave, const std::wstring& id, const DatosRegla& regla) {
  const std::wstring texto = TextoRegla(regla);
  const LSTATUS estado =
      RegSetValueExW(clave, id.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(texto.c_str()),
                     static_cast<DWORD>((texto.size() + 1) * sizeof(wchar_t)));
  return HRESULT_FROM_WIN32(estado);
}

}  // namespace

std::wstring TextoRegla(const DatosRegla& regla) {
  std::wstring texto = std::wstring(kVersion) + L"|";
  Anadir(texto, L"Action", regla.accion == NET_FW_ACTION_ALLOW ? L"Allow" : L"Block");
  Anadir(texto, L"Active", regla.activa ? L"TRUE" : L"FALSE");
  Anadir(texto, L"Dir", regla.direccion == NET_FW_RULE_DIR_OUT ? L"Out" : L"In");
  if (regla.protocolo != 256) Anadir(texto, L"Protocol", std::to_wstring(regla.protocolo));
  if (regla.perfiles != NET_FW_PROFILE2_ALL)
    for (const Perfil& perfil : kPerfiles)
      if ((regla.perfiles & perfil.bit) != 0) Anadir(texto, L"Profile", perfil.nombre);
  if (regla.puertosLocales != L"*" && !regla.puertosLocales.empty())
    Anadir(texto, L"LPort", regla.puertosLocales);
  if (regla.puertosRemotos != L"*" && !regla.puertosRemotos.empty())
    Anadir(texto, L"RPort", regla.puertosRemotos);
  AnadirDirecciones(texto, L"LA4", L"LA6", regla.direccionesLocales);
  AnadirDirecciones(texto, L"RA4", L"RA6", regla.direccionesRemotas);
  if (!regla.aplicacion.empty()) Anadir(texto, L"App", regla.aplicacion);
  if (!regla.servicio.empty()) Anadir(texto, L"Svc", regla.servicio);
  Anadir(texto, L"Name", regla.nombre);
  if (!regla.descripcion.empty()) Anadir(texto, L"Desc", regla.descripcion);
  if (!regla.grupo.empty()) Anadir(texto, L"EmbedCtxt", regla.grupo);
  if (regla.cruceBorde) Anadir(texto, L"Edge", L"TRUE");
  if (regla.tiposInterfaz != L"All" && !regla.tiposInterfaz.empty())
    Anadir(texto, L"IFType", regla.tiposInterfaz);
  if (!regla.icmp.empty()) Anadir(texto, L"ICMP4", regla.icmp);
  return texto;
}

DatosRegla LeerTextoRegla(const std::wstring& texto) {
  DatosRegla regla;
  bool conPerfil = false;
  const std::vector<std::wstring> partes = Partir(texto, L'|');
  for (std::size_t i = 1; i < partes.size(); ++i) {
    const std::size_t igual = partes[i].find(L'=');
    if (igual == std::wstring::npos) continue;
    const std::wstring clave = partes[i].substr(0, igual);
    const std::wstring valor = partes[i].substr(igual + 1);
    if (clave == L"Action") {
      regla.accion = valor == L"Allow" ? NET_FW_ACTION_ALLOW : NET_FW_ACTION_BLOCK;
    } else if (clave == L"Active") {
      regla.activa = valor == L"TRUE";
    } else if (clave == L"Dir") {
      regla.direccion = valor == L"Out" ? NET_FW_RULE_DIR_OUT : NET_FW_RULE_DIR_IN;
    } else if (clave == L"Protocol") {
      regla.protocolo = std::wcstol(valor.c_str(), nullptr, 10);
    } else if (clave == L"Profile") {
      if (!conPerfil) regla.perfiles = 0;
      conPerfil = true;
      for (const Perfil& perfil : kPerfiles)
        if (valor == perfil.nombre) regla.perfiles |= perfil.bit;
    } else if (clave == L"LPort") {
      regla.puertosLocales = valor;
    } else if (clave == L"RPort") {
      regla.puertosRemotos = valor;
    } else if (clave == L"LA4" || clave == L"LA6") {
      Juntar(regla.direccionesLocales, valor);
    } else if (clave == L"RA4" || clave == L"RA6") {
      Juntar(regla.direccionesRemotas, valor);
    } else if (clave == L"App") {
      regla.aplicacion = valor;
    } else if (clave == L"Svc") {
      regla.servicio = valor;
    } else if (clave == L"Name") {
      regla.nombre = valor;
    } else if (clave == L"Desc") {
      regla.descripcion = valor;
    } else if (clave == L"EmbedCtxt") {
      regla.grupo = valor;
    } else if (clave == L"Edge") {
      regla.cruceBorde = valor == L"TRUE";
    } else if (clave == L"IFType") {
      regla.tiposInterfaz = valor;
    } else if (clave == L"ICMP4") {
      regla.icmp = valor;
    }
  }
  return regla;
}

std::vector<ReglaGuardada> ReglasGuardadas() {
  std::vector<ReglaGuardada> reglas;
  const UniqueKey clave = AbrirAlmacen(KEY_READ);
  if (!clave) return reglas;
  DWORD nombreMaximo = 0;
  DWORD datosMaximos = 0;
  if (RegQueryInfoKeyW(clave.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       &nombreMaximo, &datosMaximos, nullptr, nullptr) != ERROR_SUCCESS)
    return reglas;
  std::vector<wchar_t> nombre(nombreMaximo + 2);
  std::vector<BYTE> datos(datosMaximos + 2 * sizeof(wchar_t));
  for (DWORD i = 0;; ++i) {
    DWORD largoNombre = static_cast<DWORD>(nombre.size());
    DWORD largoDatos = static_cast<DWORD>(datos.size() - 2 * sizeof(wchar_t));
    DWORD tipo = 0;
    const LSTATUS estado = RegEnumValueW(clave.get(), i, nombre.data(), &largoNombre, nullptr,
                                         &tipo, datos.data(), &largoDatos);
    if (estado == ERROR_NO_MORE_ITEMS) break;
    if (estado != ERROR_SUCCESS || tipo != REG_SZ) continue;
    datos[largoDatos] = 0;
    datos[largoDatos + 1] = 0;
    reglas.push_back({std::wstring(nombre.data(), largoNombre),
                      LeerTextoRegla(reinterpret_cast<const wchar_t*>(datos.data()))});
  }
  return reglas;
}

HRESULT GuardarNueva(const DatosRegla& regla, std::wstring& id) {
  const UniqueKey clave = AbrirAlmacen(KEY_SET_VALUE);
  if (!clave) return E_ACCESSDENIED;
  GUID guid{};
  if (FAILED(CoCreateGuid(&guid))) return E_FAIL;
  wchar_t texto[40] = {};
  StringFromGUID2(guid, texto, 40);
  id = texto;
  return Escribir(clave.get(), id, regla);
}

HRESULT GuardarExistente(const std::wstring& id, const DatosRegla& regla) {
  const UniqueKey clave = AbrirAlmacen(KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (!clave) return E_ACCESSDENIED;
  if (RegQueryValueExW(clave.get(), id.c_str(), nullptr, nullptr, nullptr, nullptr) !=
      ERROR_SUCCESS)
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  return Escribir(clave.get(), id, regla);
}

HRESULT BorrarGuardada(const std::wstring& id) {
  const UniqueKey clave = AbrirAlmacen(KEY_SET_VALUE);
  if (!clave) return E_ACCESSDENIED;
  // The macro reads its argument twice: the call is made once, before it.
  const LSTATUS estado = RegDeleteValueW(clave.get(), id.c_str());
  return HRESULT_FROM_WIN32(estado);
}

}  // namespace tavelora::sustitutos
