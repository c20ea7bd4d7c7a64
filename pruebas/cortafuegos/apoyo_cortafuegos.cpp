#include "pruebas/cortafuegos/apoyo_cortafuegos.h"

#include <wrl/client.h>

#include <stdexcept>

#include "base/manejadores.h"

namespace tavelora::pruebas {

namespace {

using Microsoft::WRL::ComPtr;

constexpr wchar_t kClaveReglas[] =
    L"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\FirewallRules";

// COM for one helper call, whatever the thread had before.
class ComDeAyuda {
 public:
  ComDeAyuda() : resultado_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComDeAyuda() {
    if (SUCCEEDED(resultado_)) CoUninitialize();
  }

 private:
  HRESULT resultado_;
};

void Exigir(HRESULT resultado, const char* que) {
  if (FAILED(resultado))
    throw std::runtime_error(std::string("firewall helper failed at ") + que + " " +
                             std::to_string(static_cast<unsigned long>(resultado)));
}

ComPtr<INetFwRules> Reglas() {
  ComPtr<INetFwPolicy2> politica;
  Exigir(CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER,
                          IID_PPV_ARGS(&politica)),
         "policy");
  ComPtr<INetFwRules> reglas;
  Exigir(politica->get_Rules(&reglas), "rules");
  return reglas;
}

std::wstring Texto(BSTR valor) {
  std::wstring texto = valor == nullptr ? L"" : std::wstring(valor, SysStringLen(valor));
  SysFreeString(valor);
  return texto;
}

std::wstring Campo(const std::wstring& texto, const std::wstring& clave) {
  const std::wstring buscado = L"|" + clave + L"=";
  const std::size_t inicio = texto.find(buscado);
  if (inicio == std::wstring::npos) return L"";
  const std::size_t valor = inicio + buscado.size();
  return texto.substr(valor, texto.find(L'|', valor) - valor);
}

std::vector<ReglaAlmacenada> Todas() {
  std::vector<ReglaAlmacenada> reglas;
  UniqueKey clave;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClaveReglas, 0, KEY_READ, clave.put()) != ERROR_SUCCESS)
    return reglas;
  for (DWORD i = 0;; ++i) {
    wchar_t nombre[256];
    DWORD largoNombre = 256;
    std::vector<wchar_t> datos(8192);
    DWORD bytes = static_cast<DWORD>(datos.size() * sizeof(wchar_t));
    DWORD tipo = 0;
    const LSTATUS estado = RegEnumValueW(clave.get(), i, nombre, &largoNombre, nullptr, &tipo,
                                         reinterpret_cast<BYTE*>(datos.data()), &bytes);
    if (estado == ERROR_NO_MORE_ITEMS) break;
    if (estado == ERROR_SUCCESS && tipo == REG_SZ)
      reglas.push_back({std::wstring(nombre, largoNombre), datos.data()});
  }
  return reglas;
}

}  // namespace

std::optional<ReglaLeida> LeerRegla(const std::wstring& nombre) {
  ComDeAyuda com;
  ComPtr<INetFwRule> regla;
  UniqueBstr buscado(SysAllocString(nombre.c_str()));
  if (FAILED(Reglas()->Item(buscado.get(), &regla))) return std::nullopt;
  ReglaLeida leida;
  BSTR texto = nullptr;
  Exigir(regla->get_Name(&texto), "name");
  leida.nombre = Texto(texto);
  Exigir(regla->get_Description(&texto), "description");
  leida.descripcion = Texto(texto);
  Exigir(regla->get_ApplicationName(&texto), "application");
  leida.aplicacion = Texto(texto);
  Exigir(regla->get_ServiceName(&texto), "service");
  leida.servicio = Texto(texto);
  Exigir(regla->get_LocalPorts(&texto), "local ports");
  leida.puertosLocales = Texto(texto);
  Exigir(regla->get_RemotePorts(&texto), "remote ports");
  leida.puertosRemotos = Texto(texto);
  Exigir(regla->get_LocalAddresses(&texto), "local addresses");
  leida.direccionesLocales = Texto(texto);
  Exigir(regla->get_RemoteAddresses(&texto), "remote addresses");
  leida.direccionesRemotas = Texto(texto);
  Exigir(regla->get_InterfaceTypes(&texto), "interface types");
  leida.tiposInterfaz = Texto(texto);
  Exigir(regla->get_Grouping(&texto), "grouping");
  leida.grupo = Texto(texto);
  Exigir(regla->get_Protocol(&leida.protocolo), "protocol");
  Exigir(regla->get_Direction(&leida.direccion), "direction");
  Exigir(regla->get_Profiles(&leida.perfiles), "profiles");
  Exigir(regla->get_Action(&leida.accion), "action");
  VARIANT_BOOL valor = VARIANT_FALSE;
  Exigir(regla->get_Enabled(&valor), "enabled");
  leida.activa = valor != VARIANT_FALSE;
  Exigir(regla->get_EdgeTraversal(&valor), "edge");
  leida.cruceBorde = valor != VARIANT_FALSE;
  return leida;
}

std::vector<ReglaAlmacenada> Almacenadas(const std::wstring& nombre) {
  std::vector<ReglaAlmacenada> halladas;
  for (ReglaAlmacenada& regla : Todas())
    if (Campo(regla.texto, L"Name") == nombre) halladas.push_back(std::move(regla));
  return halladas;
}

void AnadirRegla(const std::wstring& nombre, const std::wstring& aplicacion,
                 const std::wstring& servicio) {
  ComDeAyuda com;
  ComPtr<INetFwRule> regla;
  Exigir(CoCreateInstance(__uuidof(NetFwRule), nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&regla)),
         "new rule");
  UniqueBstr n(SysAllocString(nombre.c_str()));
  UniqueBstr a(SysAllocString(aplicacion.c_str()));
  UniqueBstr s(SysAllocString(servicio.c_str()));
  Exigir(regla->put_Name(n.get()), "put name");
  if (!aplicacion.empty()) Exigir(regla->put_ApplicationName(a.get()), "put application");
  if (!servicio.empty()) Exigir(regla->put_ServiceName(s.get()), "put service");
  Exigir(regla->put_Enabled(VARIANT_TRUE), "put enabled");
  Exigir(Reglas()->Add(regla.Get()), "add");
}

void BorrarReglasQueEmpiezan(const std::wstring& prefijo) {
  UniqueKey clave;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClaveReglas, 0, KEY_SET_VALUE, clave.put()) !=
      ERROR_SUCCESS)
    return;
  for (const ReglaAlmacenada& regla : Todas())
    if (Campo(regla.texto, L"Name").starts_with(prefijo))
      RegDeleteValueW(clave.get(), regla.id.c_str());
}

FalloCortafuegos::FalloCortafuegos(const std::wstring& pedido) {
  // A mark of its own makes every request new to the stand-in, which then counts calls afresh.
  static unsigned vez = 0;
  const std::wstring texto = pedido + L";#" + std::to_wstring(++vez);
  SetEnvironmentVariableW(L"TAVELORA_CORTAFUEGOS_FALLO", texto.c_str());
}

FalloCortafuegos::~FalloCortafuegos() {
  SetEnvironmentVariableW(L"TAVELORA_CORTAFUEGOS_FALLO", nullptr);
}

}  // namespace tavelora::pruebas
