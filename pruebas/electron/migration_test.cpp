#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "base/security_descriptors.h"
#include "electron/migration.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/mensajes.h"
#include "pruebas/electron/apoyo_electron.h"
#include "pruebas/escritorio/apoyo_escritorio.h"

namespace tavelora {
namespace {

using nlohmann::json;
using pruebas::Archivos;
using pruebas::ArchivosDe;
using pruebas::CarpetaTemporal;
using pruebas::EscriturasPrivadas;
using pruebas::Existe;
using pruebas::LeerArchivo;
using pruebas::MessageOf;
using pruebas::Plantar;
using pruebas::SddlCanonico;

using Labels = std::vector<std::string>;

constexpr char kHuella[] = "huella-0123456789abcdef";

// The prefix's own GUID as the registry holds it.
std::wstring GuidDelRegistro() {
  wchar_t texto[64] = {};
  DWORD bytes = sizeof texto;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, texto, &bytes) != ERROR_SUCCESS)
    return L"";
  return texto;
}

std::string Mayusculas(std::wstring texto) {
  std::string salida;
  for (wchar_t c : texto) salida += static_cast<char>(c >= L'a' && c <= L'z' ? c - 32 : c);
  return salida;
}

json IdentidadValida() {
  return {{"id", "123456789"},
          {"llave", "llave-de-prueba-0123456789abcdef"},
          {"lanPrivada", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY"},
          {"lanPublica", "MDEyMzQ1Njc4OWFiY2RlZg=="},
          {"creada", "2021-04-02"}};
}

// A file as the migration writes it.
std::string Escrito(const json& valor) {
  return valor.dump(2) + "\n";
}

// A JSON object text of exactly `bytes` bytes.
std::string JsonDeTamano(std::size_t bytes, const std::string& clave = "relleno") {
  const std::string vacio = "{\"" + clave + "\":\"\"}";
  return "{\"" + clave + "\":\"" + std::string(bytes - vacio.size(), 'x') + "\"}";
}

class Migracion : public ::testing::Test {
 protected:
  Migracion() {
    carpetas_.machineFolder = raiz_ / L"electron";
    carpetas_.accountFolders = {raiz_ / L"roaming\\tavelora", raiz_ / L"roaming\\accesoremoto"};
  }

  MigrationResult Migrar(const std::string& guid = "") {
    lineas_.clear();
    return MigrateFromElectron(carpetas_, nativo(), guid,
                               [this](const std::string& linea) { lineas_.push_back(linea); });
  }

  [[nodiscard]] std::wstring nativo() const { return raiz_ / L"nativo"; }

  CarpetaTemporal raiz_;
  ElectronDataFolders carpetas_;
  std::vector<std::string> lineas_;
};

// Every rule of the identity table, one field changed at a time from a valid identity.
TEST(ValidateElectronIdentity, RefusesEachBrokenRule) {
  const std::string guid = "5b1c3a9e-0f42-4a8d-9e7b-1c2d3e4f5a6b";
  const std::string incompleta = "La identidad de la Electron está incompleta.";
  const std::string otra =
      "La identidad de la Electron es de otra máquina (un disco o una imagen copiados).";
  struct Caso {
    const char* campo;
    json valor;  // null removes the field
    std::string mensaje;
  };
  std::string dieciseisBytes;
  for (int i = 0; i < 8; ++i) dieciseisBytes += "\xc3\xb1";  // 8 characters, 16 bytes
  const std::vector<Caso> casos = {
      {"id", "12345678", incompleta},
      {"id", "1234567890", incompleta},
      {"id", "12345678a", incompleta},
      {"id", 123456789, incompleta},
      {"id", nullptr, incompleta},
      {"llave", std::string(15, 'k'), incompleta},
      {"llave", std::string(16, 'k'), "(no exception)"},
      {"llave", dieciseisBytes, "(no exception)"},
      {"llave", dieciseisBytes.substr(2) + "k", incompleta},
      {"llave", std::string(256, 'k'), "(no exception)"},
      {"llave", std::string(257, 'k'), incompleta},
      {"lanPrivada", std::string(15, 'A'), incompleta},
      {"lanPrivada", std::string(2048, 'A'), "(no exception)"},
      {"lanPrivada", std::string(2049, 'A'), incompleta},
      {"lanPrivada", "QUJDREVGR0hJSktM-TU5P", incompleta},
      {"lanPrivada", nullptr, incompleta},
      {"lanPublica", std::string(1024, '/'), "(no exception)"},
      {"lanPublica", std::string(1025, '+'), incompleta},
      {"lanPublica", "MDEyMzQ1Njc4OWFi Y2Rl", incompleta},
      {"lanPublica", json::array({"MDEyMzQ1Njc4OWFiY2RlZg=="}), incompleta},
      {"equipo", guid, "(no exception)"},
      {"equipo", "5B1C3A9E-0F42-4A8D-9E7B-1C2D3E4F5A6B", "(no exception)"},
      {"equipo", "00000000-0f42-4a8d-9e7b-1c2d3e4f5a6b", otra},
      {"equipo", "", "(no exception)"},
      {"equipo", nullptr, "(no exception)"},
  };
  for (const Caso& c : casos) {
    json identidad = IdentidadValida();
    if (c.valor.is_null())
      identidad.erase(c.campo);
    else
      identidad[c.campo] = c.valor;
    EXPECT_EQ(MessageOf([&] { ValidateElectronIdentity(identidad, guid); }), c.mensaje)
        << c.campo << " = " << c.valor.dump().substr(0, 40);
  }

  // A machine without a readable GUID takes an identity made anywhere.
  json ajena = IdentidadValida();
  ajena["equipo"] = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(MessageOf([&] { ValidateElectronIdentity(ajena, ""); }), "(no exception)");
  EXPECT_EQ(MessageOf([&] { ValidateElectronIdentity(json::array(), guid); }),
            "La identidad de la Electron no es válida.");
  EXPECT_EQ(MessageOf([&] { ValidateElectronIdentity("123456789", guid); }),
            "La identidad de la Electron no es válida.");
}

TEST(ReadMachineGuid, ReadsThe64BitValueInLowerCase) {
  const std::wstring registro = GuidDelRegistro();
  ASSERT_EQ(registro.size(), 36u);
  std::string esperado;
  for (wchar_t c : registro) esperado += static_cast<char>(c >= L'A' && c <= L'Z' ? c + 32 : c);
  EXPECT_EQ(ReadMachineGuid(), esperado);

  static REGSAM pedido;
  pedido = 0;
  {
    auto abrir =
        INTERCEPTA(RegOpenKeyExW, [](HKEY, LPCWSTR, DWORD, REGSAM acceso, PHKEY) -> LSTATUS {
          pedido = acceso;
          return ERROR_ACCESS_DENIED;
        });
    EXPECT_EQ(ReadMachineGuid(), "");
  }
  EXPECT_EQ(pedido, KEY_QUERY_VALUE | KEY_WOW64_64KEY);

  // A value of another type is no GUID.
  auto leer = INTERCEPTA(
      RegQueryValueExW, [](HKEY, LPCWSTR, LPDWORD, LPDWORD tipo, LPBYTE datos, LPDWORD) -> LSTATUS {
        if (tipo != nullptr) *tipo = REG_EXPAND_SZ;
        if (datos != nullptr) datos[0] = 'a';
        return ERROR_SUCCESS;
      });
  EXPECT_EQ(ReadMachineGuid(), "");
}

// The password folders are the installation account's (the person signed in to the installer's
// session), taken from its profile, never from the installer's own token.
TEST(FindElectronDataFolders, UsesTheCommonFolderAndTheInstallationAccountsProfile) {
  pruebas::CarpetasDelShell shell(
      {{CSIDL_COMMON_APPDATA, L"D:\\Comun"}, {CSIDL_APPDATA, L"D:\\Token\\Roaming"}});
  InstallationAccount cuenta;
  cuenta.sid = L"S-1-5-21-0-0-0-4242";
  cuenta.name = L"ana";
  cuenta.profileFolder = L"D:\\Perfil";
  ElectronDataFolders carpetas = FindElectronDataFolders(cuenta);
  EXPECT_EQ(carpetas.machineFolder, L"D:\\Comun\\Tavelora");
  EXPECT_EQ(carpetas.accountFolders,
            (std::vector<std::wstring>{L"D:\\Perfil\\AppData\\Roaming\\tavelora",
                                       L"D:\\Perfil\\AppData\\Roaming\\accesoremoto"}));
  EXPECT_FALSE(carpetas.noAccount);

  // Without an account no account's folder is taken, not even the token's.
  pruebas::CarpetasDelShell::Quitar(CSIDL_COMMON_APPDATA);
  carpetas = FindElectronDataFolders(InstallationAccount{});
  EXPECT_EQ(carpetas.machineFolder, L"C:\\ProgramData\\Tavelora");
  EXPECT_TRUE(carpetas.accountFolders.empty());
  EXPECT_TRUE(carpetas.noAccount);
}

TEST(MergeCallers, KeepsTheMoreRecentEntryOfEachValidCaller) {
  const json nativo = {
      {"111111111", {{"huella", kHuella}, {"ultima", 5}, {"de", "nativo"}}},
      {"222222222", {{"huella", kHuella}, {"ultima", 3}, {"de", "nativo"}}},
      {"333333333", {{"huella", kHuella}, {"ultima", 2}, {"de", "nativo"}}},
      {"444444444", "no es un objeto"},
      {"corto", {{"de", "nativo"}}},
  };
  const json electron = {
      {"111111111", {{"huella", kHuella}, {"ultima", 7}, {"de", "electron"}}},
      {"222222222", {{"huella", kHuella}, {"ultima", 3.0}, {"de", "electron"}}},
      {"333333333", {{"huella", kHuella}, {"ultima", 2.5}, {"de", "electron"}}},
      {"444444444", {{"huella", kHuella}, {"de", "electron"}}},
      {"555555555", {{"huella", kHuella}, {"ultima", "ayer"}, {"de", "electron"}}},
      {"12345678", {{"huella", kHuella}, {"de", "electron"}}},
      {"1234567890", {{"huella", kHuella}, {"de", "electron"}}},
      {"666666666", {{"huella", std::string(15, 'h')}}},
      {"777777777", {{"huella", std::string(129, 'h')}}},
      {"888888888", {{"huella", 12345678901234567}}},
      {"999999999", "objeto no"},
  };
  const json mezcla = MergeCallers(electron, nativo);
  const json esperado = {
      {"111111111", electron["111111111"]},  // larger "ultima"
      {"222222222", nativo["222222222"]},    // equal: the native entry stays
      {"333333333", electron["333333333"]},  // a fraction counts
      {"444444444", electron["444444444"]},  // the native member was no object
      {"555555555", electron["555555555"]},  // new caller; its odd "ultima" counts as 0
      {"corto", nativo["corto"]},            // native members are never dropped
  };
  EXPECT_EQ(mezcla, esperado);

  // A newer native entry survives an Electron one without "ultima"; no native callers at all
  // gives the valid Electron ones alone.
  EXPECT_EQ(MergeCallers({{"111111111", {{"huella", kHuella}}}}, nativo)["111111111"],
            nativo["111111111"]);
  EXPECT_EQ(MergeCallers(electron, nullptr).size(), 5u);
  EXPECT_EQ(MergeCallers(electron, json::array()).size(), 5u);
}

// One table row: files planted below the test root ("electron\...", "roaming\...",
// "nativo\..."), what the migration must answer, and the native files that must have changed.
struct Escenario {
  const char* nombre;
  Archivos antes;
  Labels traido;
  Labels omitido;
  Archivos cambiados;  // below "nativo", exact contents after the run
  std::string mensaje = "(no exception)";
};

TEST_F(Migracion, FixturesOfEveryStep) {
  const std::string guid = ReadMachineGuid();
  ASSERT_FALSE(guid.empty());
  json electron = IdentidadValida();
  electron["equipo"] = Mayusculas(GuidDelRegistro());  // made on this machine, written in capitals
  const std::string ident = electron.dump();
  const std::string identEscrita = Escrito(electron);
  const std::string sinTener = "contraseña (la Electron no tenía)";
  const std::string traidaId = "identidad 123456789";

  json mismaNativa = IdentidadValida();
  mismaNativa["creada"] = "otra fecha";
  const std::string otraNativa = R"({"id":"987654321","llave":"otra-llave-nativa-0123456"})";

  const json verificador = {{"alg", "scrypt"},
                            {"sal", "sal-1234"},
                            {"clave", std::string(32, 'c')},
                            {"N", 16384},
                            {"p", 1}};
  auto conN = [&](json n) {
    json v = verificador;
    v["N"] = std::move(n);
    return v.dump();
  };
  json conAlg = verificador;
  conAlg["alg"] = "bcrypt";
  json salCorta = verificador;
  salCorta["sal"] = "1234567";

  const json llamantesE = {{"333333333", {{"huella", kHuella}, {"ultima", 9}}},
                           {"12345678", {{"huella", kHuella}}}};
  const json soloE = {{"333333333", {{"huella", kHuella}, {"ultima", 9}}}};
  const json llamantesN = {{"111111111", {{"huella", kHuella}, {"ultima", 1}}}};
  const json ambos = {{"111111111", {{"huella", kHuella}, {"ultima", 1}}},
                      {"333333333", {{"huella", kHuella}, {"ultima", 9}}}};
  // Callers and entries larger than the private-JSON bound but within their own.
  json muchos = llamantesN;
  muchos["relleno"] = std::string(200000, 'x');
  json muchosMas = muchos;
  muchosMas["333333333"] = soloE["333333333"];
  const std::string entradasGrandes = "[\"" + std::string(500000, 'e') + "\"]";
  const std::string enorme = JsonDeTamano(262145);
  // Nested far beyond any real file and any stack, within the size bounds.
  const std::string entradasHondas = std::string(500000, '[') + std::string(500000, ']');
  std::string identidadHonda = ident;
  identidadHonda.insert(identidadHonda.size() - 1,
                        ",\"extra\":" + std::string(32000, '[') + std::string(32000, ']'));

  const std::vector<Escenario> escenarios = {
      {"sin identidad Electron", {}, {}, {}, {}},
      {"identidad Electron vacía", {{L"electron\\identidad.json", ""}}, {}, {}, {}},
      {"identidad nueva, campos ajenos conservados",
       {{L"electron\\identidad.json", ident}},
       {traidaId},
       {sinTener},
       {{L"identidad.json", identEscrita}}},
      {"nativa igual en id y llave",
       {{L"electron\\identidad.json", ident}, {L"nativo\\identidad.json", mismaNativa.dump()}},
       {},
       {"identidad (el nativo ya tenía la misma)", sinTener},
       {}},
      {"nativa distinta: apartada una vez",
       {{L"electron\\identidad.json", ident}, {L"nativo\\identidad.json", otraNativa}},
       {"identidad 123456789 (la nativa 987654321 se aparta)"},
       {sinTener},
       {{L"identidad.json", identEscrita}, {L"identidad-nativa-21.json", otraNativa}}},
      {"nativa sin id",
       {{L"electron\\identidad.json", ident},
        {L"nativo\\identidad.json", R"({"llave":"llave-de-prueba-0123456789abcdef"})"}},
       {"identidad 123456789 (la nativa ? se aparta)"},
       {sinTener},
       {{L"identidad.json", identEscrita},
        {L"identidad-nativa-21.json", R"({"llave":"llave-de-prueba-0123456789abcdef"})"}}},
      {"nativa ilegible",
       {{L"electron\\identidad.json", ident}, {L"nativo\\identidad.json", "{\"id\": roto"}},
       {"identidad 123456789 (la nativa ilegible se aparta)"},
       {sinTener},
       {{L"identidad.json", identEscrita}, {L"identidad-nativa-21.json", "{\"id\": roto"}}},
      {"ya había una nativa apartada",
       {{L"electron\\identidad.json", ident},
        {L"nativo\\identidad.json", otraNativa},
        {L"nativo\\identidad-nativa-21.json", "{}"}},
       {},
       {},
       {},
       "Ya hay una identidad nativa apartada; no se sustituye otra vez."},
      {"nativa que no es un objeto",
       {{L"electron\\identidad.json", ident}, {L"nativo\\identidad.json", "[1]"}},
       {},
       {},
       {},
       "[json.exception.type_error.302] type must be object, but is array"},
      {"Electron ilegible",
       {{L"electron\\identidad.json", "{\"id\":"}},
       {},
       {},
       {},
       "La identidad de la Electron no se puede leer."},
      {"Electron anidada sin fin",
       {{L"electron\\identidad.json", identidadHonda}},
       {},
       {},
       {},
       "La identidad de la Electron no se puede leer."},
      {"Electron mayor que el límite",
       {{L"electron\\identidad.json", JsonDeTamano(65537)}},
       {},
       {},
       {},
       "La identidad de la Electron no se puede leer."},
      {"Electron que no es un objeto",
       {{L"electron\\identidad.json", "\"123456789\""}},
       {},
       {},
       {},
       "La identidad de la Electron no es válida."},
      {"Electron incompleta",
       {{L"electron\\identidad.json", R"({"id":"12345678","llave":"x"})"}},
       {},
       {},
       {},
       "La identidad de la Electron está incompleta."},
      {"Electron de otra máquina",
       {{L"electron\\identidad.json",
         [&] {
           json ajena = electron;
           ajena["equipo"] = "00000000-1111-2222-3333-444444444444";
           return ajena.dump();
         }()}},
       {},
       {},
       {},
       "La identidad de la Electron es de otra máquina (un disco o una imagen copiados)."},

      // Callers.
      {"llamantes mezclados; clave inválida fuera",
       {{L"electron\\identidad.json", ident},
        {L"electron\\llamantes.json", llamantesE.dump()},
        {L"nativo\\llamantes.json", llamantesN.dump()}},
       {traidaId, "llamantes (2)"},
       {sinTener},
       {{L"identidad.json", identEscrita}, {L"llamantes.json", Escrito(ambos)}}},
      {"llamantes nativos ilegibles: apartados y sustituidos",
       {{L"electron\\identidad.json", ident},
        {L"electron\\llamantes.json", llamantesE.dump()},
        {L"nativo\\llamantes.json", "{\"111111111\": "}},
       {traidaId, "llamantes (1)"},
       {sinTener},
       {{L"identidad.json", identEscrita},
        {L"llamantes.json", Escrito(soloE)},
        {L"llamantes-nativos-21.json", "{\"111111111\": "}}},
      {"llamantes nativos que no son un objeto",
       {{L"electron\\identidad.json", ident},
        {L"electron\\llamantes.json", llamantesE.dump()},
        {L"nativo\\llamantes.json", "[\"111111111\"]"}},
       {traidaId, "llamantes (1)"},
       {sinTener},
       {{L"identidad.json", identEscrita},
        {L"llamantes.json", Escrito(soloE)},
        {L"llamantes-nativos-21.json", "[\"111111111\"]"}}},
      {"llamantes nativos mayores que su límite",
       {{L"electron\\identidad.json", ident},
        {L"electron\\llamantes.json", llamantesE.dump()},
        {L"nativo\\llamantes.json", enorme}},
       {traidaId, "llamantes (1)"},
       {sinTener},
       {{L"identidad.json", identEscrita},
        {L"llamantes.json", Escrito(soloE)},
        {L"llamantes-nativos-21.json", enorme}}},
      {"llamantes apartados antes, los mismos",
       {{L"electron\\identidad.json", ident},
        {L"electron\\llamantes.json", llamantesE.dump()},
        {L"nativo\\llamantes.json", "roto"},
        {L"nativo\\llamantes-nativos-21.json", "roto"}},
       {traidaId, "llamantes (1)"},
       {sinTener},
       {{L"identidad.json", identEscrita}, {L"llamantes.json", Escrito(soloE)}}},
      {"llamantes apartados antes, otros: no se sustituyen",
       {{L"electron\\identidad.json", ident},
        {L"electron\\llamantes.json", llamantesE.dump()},
        {L"nativo\\llamantes.json", "roto"},
        {L"nativo\\llamantes-nativos-21.json", "otros"}},
       {traidaId},
       {"llamantes: Ya hay unos llamantes nativos apartados; no se sustituyen otra vez.", sinTener},
       {{L"identidad.json", identEscrita}}},
      {"llamantes mayores que el límite de JSON privado",
       {{L"electron\\identidad.json", ident},
        {L"electron\\llamantes.json", soloE.dump()},
        {L"nativo\\llamantes.json", muchos.dump()}},
       {traidaId, "llamantes (3)"},
       {sinTener},
       {{L"identidad.json", identEscrita}, {L"llamantes.json", Escrito(muchosMas)}}},
      {"llamantes Electron ilegibles",
       {{L"electron\\identidad.json", ident}, {L"electron\\llamantes.json", "{"}},
       {traidaId},
       {"llamantes: no se entiende", sinTener},
       {{L"identidad.json", identEscrita}}},
      {"llamantes Electron mayores que su límite",
       {{L"electron\\identidad.json", ident}, {L"electron\\llamantes.json", enorme}},
       {traidaId},
       {"llamantes: Archivo privado no valido.", sinTener},
       {{L"identidad.json", identEscrita}}},
      {"llamantes Electron vacíos",
       {{L"electron\\identidad.json", ident}, {L"electron\\llamantes.json", "{}"}},
       {traidaId},
       {sinTener},
       {{L"identidad.json", identEscrita}}},

      // Password.
      {"contraseña de la primera carpeta, sin salto final",
       {{L"electron\\identidad.json", ident},
        {L"roaming\\tavelora\\acceso.json", verificador.dump()}},
       {traidaId, "contraseña de acceso"},
       {},
       {{L"identidad.json", identEscrita}, {L"acceso.json", verificador.dump(2)}}},
      {"contraseña de la segunda carpeta",
       {{L"electron\\identidad.json", ident},
        {L"roaming\\tavelora\\acceso.json", "[]"},
        {L"roaming\\accesoremoto\\acceso.json", verificador.dump()}},
       {traidaId, "contraseña de acceso"},
       {},
       {{L"identidad.json", identEscrita}, {L"acceso.json", verificador.dump(2)}}},
      {"el nativo ya tenía contraseña",
       {{L"electron\\identidad.json", ident},
        {L"roaming\\tavelora\\acceso.json", verificador.dump()},
        {L"nativo\\acceso.json", "x"}},
       {traidaId},
       {"contraseña (el nativo ya tenía una)"},
       {{L"identidad.json", identEscrita}}},
      {"alg distinto detiene el paso",
       {{L"electron\\identidad.json", ident},
        {L"roaming\\tavelora\\acceso.json", conAlg.dump()},
        {L"roaming\\accesoremoto\\acceso.json", verificador.dump()}},
       {traidaId},
       {"contraseña (formato desconocido)"},
       {{L"identidad.json", identEscrita}}},
      {"N negativo",
       {{L"electron\\identidad.json", ident}, {L"roaming\\tavelora\\acceso.json", conN(-16384)}},
       {traidaId},
       {"contraseña (formato desconocido)"},
       {{L"identidad.json", identEscrita}}},
      {"N fraccionario",
       {{L"electron\\identidad.json", ident}, {L"roaming\\tavelora\\acceso.json", conN(16384.5)}},
       {traidaId},
       {"contraseña (formato desconocido)"},
       {{L"identidad.json", identEscrita}}},
      {"sal corta",
       {{L"electron\\identidad.json", ident}, {L"roaming\\tavelora\\acceso.json", salCorta.dump()}},
       {traidaId},
       {"contraseña (formato desconocido)"},
       {{L"identidad.json", identEscrita}}},
      {"contraseña ilegible",
       {{L"electron\\identidad.json", ident}, {L"roaming\\tavelora\\acceso.json", "{"}},
       {traidaId},
       {"contraseña: no se entiende"},
       {{L"identidad.json", identEscrita}}},

      // Entries.
      {"entradas copiadas",
       {{L"electron\\identidad.json", ident}, {L"electron\\entradas.json", "[{\"id\":\"1\"}]"}},
       {traidaId, "quién ha entrado"},
       {sinTener},
       {{L"identidad.json", identEscrita},
        {L"entradas.json", Escrito(json::parse("[{\"id\":\"1\"}]"))}}},
      {"entradas nativas vacías cuentan como ausentes",
       {{L"electron\\identidad.json", ident},
        {L"electron\\entradas.json", "[]"},
        {L"nativo\\entradas.json", ""}},
       {traidaId, "quién ha entrado"},
       {sinTener},
       {{L"identidad.json", identEscrita}, {L"entradas.json", "[]\n"}}},
      {"el nativo ya tenía entradas",
       {{L"electron\\identidad.json", ident},
        {L"electron\\entradas.json", "[]"},
        {L"nativo\\entradas.json", "[1]"}},
       {traidaId},
       {sinTener, "quién ha entrado (el nativo ya tenía)"},
       {{L"identidad.json", identEscrita}}},
      {"entradas que son un objeto",
       {{L"electron\\identidad.json", ident}, {L"electron\\entradas.json", "{}"}},
       {traidaId},
       {sinTener, "quién ha entrado (formato desconocido)"},
       {{L"identidad.json", identEscrita}}},
      {"entradas ilegibles",
       {{L"electron\\identidad.json", ident}, {L"electron\\entradas.json", "[1,"}},
       {traidaId},
       {sinTener, "quién ha entrado: no se entiende"},
       {{L"identidad.json", identEscrita}}},
      {"entradas anidadas sin fin",
       {{L"electron\\identidad.json", ident}, {L"electron\\entradas.json", entradasHondas}},
       {traidaId},
       {sinTener, "quién ha entrado: no se entiende"},
       {{L"identidad.json", identEscrita}}},
      {"entradas mayores que el límite de JSON privado",
       {{L"electron\\identidad.json", ident}, {L"electron\\entradas.json", entradasGrandes}},
       {traidaId, "quién ha entrado"},
       {sinTener},
       {{L"identidad.json", identEscrita},
        {L"entradas.json", Escrito(json::parse(entradasGrandes))}}},
  };

  for (const Escenario& e : escenarios) {
    SCOPED_TRACE(e.nombre);
    CarpetaTemporal raiz;
    carpetas_.machineFolder = raiz / L"electron";
    carpetas_.accountFolders = {raiz / L"roaming\\tavelora", raiz / L"roaming\\accesoremoto"};
    const std::wstring nativa = raiz / L"nativo";
    Plantar(raiz.ruta(), e.antes);
    const Archivos electronAntes = ArchivosDe(raiz / L"electron");
    const Archivos cuentaAntes = ArchivosDe(raiz / L"roaming");
    Archivos esperados = ArchivosDe(nativa);
    for (const auto& [nombre, contenido] : e.cambiados) esperados[nombre] = contenido;

    EscriturasPrivadas escrituras;
    MigrationResult resultado;
    std::vector<std::string> lineas;
    EXPECT_EQ(MessageOf([&] {
                resultado =
                    MigrateFromElectron(carpetas_, nativa, guid,
                                        [&](const std::string& linea) { lineas.push_back(linea); });
              }),
              e.mensaje);

    // The Electron edition's files are only read.
    EXPECT_EQ(ArchivosDe(raiz / L"electron"), electronAntes);
    EXPECT_EQ(ArchivosDe(raiz / L"roaming"), cuentaAntes);

    Archivos despues = ArchivosDe(nativa);
    const bool conMarca = despues.erase(L"migracion21.json") == 1;
    EXPECT_EQ(despues, esperados);
    if (e.mensaje != "(no exception)") {
      EXPECT_FALSE(conMarca);
      EXPECT_TRUE(escrituras.pedidos().empty());
      continue;
    }
    EXPECT_EQ(resultado.hadIdentity, conMarca);
    EXPECT_FALSE(resultado.alreadyDone);
    EXPECT_EQ(resultado.id, resultado.hadIdentity ? "123456789" : "");
    EXPECT_EQ(resultado.brought, e.traido);
    EXPECT_EQ(resultado.notBrought, e.omitido);

    // Every file written was a private write whose temporary already carried the protection.
    for (const pruebas::TemporalPedido& pedido : escrituras.pedidos()) {
      const std::wstring nombre = pedido.destino.substr(nativa.size() + 1);
      EXPECT_TRUE(nombre == L"migracion21.json" || e.cambiados.contains(nombre)) << nombre.c_str();
      if (Existe(pedido.destino) && !e.antes.contains(L"nativo\\" + nombre)) {
        EXPECT_EQ(pedido.sddl, SddlCanonico(kSddlPrivateFile)) << nombre.c_str();
      }
      EXPECT_TRUE(pedido.sddl.starts_with(L"D:P(")) << nombre.c_str();
    }
    EXPECT_EQ(escrituras.pedidos().size(), e.cambiados.size() + (conMarca ? 1 : 0));
  }
}

TEST_F(Migracion, MarkerAndLogListTheLabelsInTheOrderTheStepsRan) {
  Plantar(raiz_.ruta(),
          {{L"electron\\identidad.json", IdentidadValida().dump()},
           {L"electron\\llamantes.json", json{{"111111111", {{"huella", kHuella}}}}.dump()},
           {L"electron\\entradas.json", "{}"},
           {L"roaming\\accesoremoto\\acceso.json", "{\"alg\":\"scrypt\"}"},
           {L"nativo\\identidad.json", "ilegible"},
           {L"nativo\\llamantes.json", "roto"}});
  const MigrationResult resultado = Migrar();

  const json marca = json::parse(LeerArchivo(nativo() + L"\\migracion21.json"));
  EXPECT_TRUE(LeerArchivo(nativo() + L"\\migracion21.json").ends_with("}\n"));
  EXPECT_EQ(marca["desde"], "electron");
  EXPECT_EQ(marca["id"], "123456789");
  EXPECT_TRUE(std::regex_match(marca["cuando"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  const Labels traido = {"identidad 123456789 (la nativa ilegible se aparta)", "llamantes (1)"};
  const Labels omitido = {"contraseña (formato desconocido)",
                          "quién ha entrado (formato desconocido)"};
  EXPECT_EQ(marca["traido"], traido);
  EXPECT_EQ(marca["omitido"], omitido);
  EXPECT_EQ(marca.size(), 5u);
  EXPECT_EQ(resultado.brought, traido);
  EXPECT_EQ(resultado.notBrought, omitido);

  EXPECT_EQ(lineas_, (std::vector<std::string>{
                         "migración: llamantes nativos ilegibles apartados en "
                         "llamantes-nativos-21.json",
                         "migración: traído identidad 123456789 (la nativa ilegible se aparta)",
                         "migración: traído llamantes (1)",
                         "migración: no se trae contraseña (formato desconocido)",
                         "migración: no se trae quién ha entrado (formato desconocido)",
                     }));
  // The identity file is the library's indented text with one final line feed.
  EXPECT_EQ(
      LeerArchivo(nativo() + L"\\identidad.json"),
      "{\n  \"creada\": \"2021-04-02\",\n  \"id\": \"123456789\",\n  \"lanPrivada\": "
      "\"QUJDREVGR0hJSktMTU5PUFFSU1RVVldY\",\n  \"lanPublica\": "
      "\"MDEyMzQ1Njc4OWFiY2RlZg==\",\n  \"llave\": \"llave-de-prueba-0123456789abcdef\"\n}\n");
}

// Any standard user can leave a password file in their own profile: a migration that found no
// installation account brings none over, only names the profiles that hold one, and leaves the
// password to a later run that finds the account.
TEST_F(Migracion, WithoutAnAccountThePasswordWaitsForARunThatFindsOne) {
  const json verificador = {
      {"alg", "scrypt"}, {"sal", "sal-de-8b"}, {"clave", "clave-derivada-16b"}, {"N", 16384}};
  Plantar(raiz_.ruta(), {{L"electron\\identidad.json", IdentidadValida().dump()},
                         {L"roaming\\tavelora\\acceso.json", verificador.dump()}});
  carpetas_.accountFolders.clear();
  carpetas_.noAccount = true;
  carpetas_.profilesWithPassword = {L"C:\\Users\\ana", L"C:\\Users\\luis"};
  const std::string pendiente =
      "contraseña (sin cuenta de la instalación: la traerá una instalación que la encuentre; hay "
      "una en C:\\Users\\ana C:\\Users\\luis)";
  const MigrationResult primera = Migrar();
  EXPECT_EQ(primera.notBrought, (std::vector<std::string>{pendiente}));
  EXPECT_NE(std::find(lineas_.begin(), lineas_.end(), "migración: no se trae " + pendiente),
            lineas_.end());
  EXPECT_FALSE(Existe(nativo() + L"\\acceso.json"));

  // Still no account: nothing changes.
  lineas_.clear();
  EXPECT_FALSE(MigratePendingPassword(carpetas_, nativo(), ProgressSink()));
  EXPECT_FALSE(Existe(nativo() + L"\\acceso.json"));

  // A later run finds the account: its password comes over and the marker says so.
  ElectronDataFolders conCuenta;
  conCuenta.machineFolder = carpetas_.machineFolder;
  conCuenta.accountFolders = {raiz_ / L"roaming\\tavelora", raiz_ / L"roaming\\accesoremoto"};
  EXPECT_TRUE(MigratePendingPassword(
      conCuenta, nativo(), [this](const std::string& linea) { lineas_.push_back(linea); }));
  EXPECT_EQ(lineas_, (std::vector<std::string>{"migración: traído contraseña de acceso"}));
  EXPECT_EQ(json::parse(LeerArchivo(nativo() + L"\\acceso.json")), verificador);
  const json marcador = json::parse(LeerArchivo(nativo() + L"\\migracion21.json"));
  EXPECT_EQ(marcador["omitido"], json::array());
  EXPECT_EQ(marcador["traido"].back(), "contraseña de acceso");
  // Done once: nothing is pending any more.
  EXPECT_FALSE(MigratePendingPassword(conCuenta, nativo(), ProgressSink()));
}

TEST_F(Migracion, ASecondRunOnlyReportsTheRecordedId) {
  Plantar(raiz_.ruta(), {{L"electron\\identidad.json", IdentidadValida().dump()}});
  ASSERT_TRUE(Migrar().hadIdentity);
  const Archivos antes = ArchivosDe(nativo());

  // Even a changed Electron identity is not looked at again.
  json otra = IdentidadValida();
  otra["id"] = "555555555";
  Plantar(raiz_.ruta(), {{L"electron\\identidad.json", otra.dump()}});
  EscriturasPrivadas escrituras;
  MigrationResult segunda = Migrar();
  EXPECT_TRUE(segunda.alreadyDone);
  EXPECT_FALSE(segunda.hadIdentity);
  EXPECT_EQ(segunda.id, "123456789");
  EXPECT_TRUE(segunda.brought.empty());
  EXPECT_TRUE(segunda.notBrought.empty());
  EXPECT_TRUE(lineas_.empty());
  EXPECT_TRUE(escrituras.pedidos().empty());
  EXPECT_EQ(ArchivosDe(nativo()), antes);

  // A marker that does not parse still means done, with no ID.
  Plantar(raiz_.ruta(), {{L"nativo\\migracion21.json", "{roto"}});
  segunda = Migrar();
  EXPECT_TRUE(segunda.alreadyDone);
  EXPECT_EQ(segunda.id, "");
}

TEST_F(Migracion, AFailingMarkerEndsTheRunWithoutLogLinesAndAFailingStepBecomesALabel) {
  Plantar(raiz_.ruta(),
          {{L"electron\\identidad.json", IdentidadValida().dump()},
           {L"electron\\llamantes.json", json{{"111111111", {{"huella", kHuella}}}}.dump()},
           {L"electron\\entradas.json", "[]"}});
  EscriturasPrivadas escrituras;
  EscriturasPrivadas::falla() = L"\\migracion21.json";
  EXPECT_EQ(MessageOf([&] { (void)Migrar(); }), "No se pudo crear el temporal privado.");
  EXPECT_TRUE(lineas_.empty());
  // What was written before the marker stays.
  EXPECT_TRUE(Existe(nativo() + L"\\identidad.json"));
  EXPECT_TRUE(Existe(nativo() + L"\\entradas.json"));
  EXPECT_FALSE(Existe(nativo() + L"\\migracion21.json"));

  CarpetaTemporal otra;
  EscriturasPrivadas::falla() = L"\\llamantes.json";
  const MigrationResult resultado =
      MigrateFromElectron(carpetas_, otra / L"nativo", "", ProgressSink());
  EXPECT_EQ(resultado.notBrought, (Labels{"llamantes: No se pudo crear el temporal privado.",
                                          "contraseña (la Electron no tenía)"}));
  EXPECT_EQ(resultado.brought, (Labels{"identidad 123456789", "quién ha entrado"}));
}

TEST(ReadJsonFile, NullForAbsentOrEmptyAndNoSeEntiendeForBadText) {
  CarpetaTemporal carpeta;
  pruebas::EscribirArchivo(carpeta / L"vacio.json", "");
  pruebas::EscribirArchivo(carpeta / L"malo.json", "{\"a\":\"\xff\"}");  // invalid UTF-8
  pruebas::EscribirArchivo(carpeta / L"bueno.json", "[1,2]");
  EXPECT_TRUE(ReadJsonFile(carpeta / L"falta.json", 100).is_null());
  EXPECT_TRUE(ReadJsonFile(carpeta / L"vacio.json", 100).is_null());
  EXPECT_EQ(ReadJsonFile(carpeta / L"bueno.json", 5), json::array({1, 2}));
  EXPECT_EQ(MessageOf([&] { (void)ReadJsonFile(carpeta / L"malo.json", 100); }), "no se entiende");
  EXPECT_EQ(MessageOf([&] { (void)ReadJsonFile(carpeta / L"bueno.json", 4); }),
            "Archivo privado no valido.");
}

}  // namespace
}  // namespace tavelora
