/*
 * Tests WriteJsonFile, ParseJsonBounded and JsonText against exact file bytes. Each test works in
 * its own CarpetaTemporal and reads the result back with LeerArchivo. The writer is expected to
 * produce sorted keys, two-space indentation and raw UTF-8 with no final line break. Each write
 * replaces the whole file. Refused values, meaning invalid UTF-8 or nesting past the limit, must
 * throw and leave no file behind. The parser and the writer share one depth limit, so anything the
 * parser accepts can be written again.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "archivos/json_file.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/mensajes.h"

namespace tavelora {
namespace {

using pruebas::CarpetaTemporal;
using pruebas::LeerArchivo;

TEST(WriteJsonFile, WritesSortedTwoSpaceRawUtf8WithoutFinalLineBreak) {
  CarpetaTemporal carpeta;
  const std::wstring ruta = carpeta.ruta() + L"\\estado.json";
  nlohmann::json valor;
  valor["zeta"] =
      "\xC3\xB1"
      "and\xC3\xBA";  // "ñandú"
  // Keys are inserted out of order; the expected text has "Beta" before "alfa" because uppercase
  // letters sort before lowercase in byte order.
  valor["alfa"] = nlohmann::json::array({1, "dos"});
  valor["Beta"] = nlohmann::json::object({{"y", true}, {"x", nullptr}});

  WriteJsonFile(ruta, valor);

  EXPECT_EQ(LeerArchivo(ruta),
            "{\n"
            "  \"Beta\": {\n"
            "    \"x\": null,\n"
            "    \"y\": true\n"
            "  },\n"
            "  \"alfa\": [\n"
            "    1,\n"
            "    \"dos\"\n"
            "  ],\n"
            "  \"zeta\": \"\xC3\xB1"
            "and\xC3\xBA\"\n"
            "}");
}

TEST(WriteJsonFile, ReplacesTheWholeFile) {
  CarpetaTemporal carpeta;
  const std::wstring ruta = carpeta.ruta() + L"\\estado.json";
  // The first content is over 200 bytes and the second is two, so any bytes left over from the
  // first write would show up after "[]".
  WriteJsonFile(ruta, nlohmann::json::object({{"largo", std::string(200, 'x')}}));
  WriteJsonFile(ruta, nlohmann::json::array());
  EXPECT_EQ(LeerArchivo(ruta), "[]");
}

TEST(WriteJsonFile, InvalidUtf8IsRefusedAndNothingIsWritten) {
  CarpetaTemporal carpeta;
  const std::wstring ruta = carpeta.ruta() + L"\\estado.json";
  EXPECT_THROW(WriteJsonFile(ruta, nlohmann::json::object({{"k", "\xC3("}})),
               nlohmann::json::type_error);
  EXPECT_FALSE(pruebas::Existe(ruta));
}

// Wraps dentro in matching brackets, for example Anidado(2, '[', ']', "x") gives "[[x]]".
std::string Anidado(std::size_t niveles, char abre, char cierra, const std::string& dentro) {
  return std::string(niveles, abre) + dentro + std::string(niveles, cierra);
}

// Depth is bounded as well as size: the library copies and writes recursively, so a value read
// from a file must never nest deeper than what the writer accepts.
TEST(ParseJsonBounded, RefusesNestingBeyondTheLimitAsUnparsable) {
  // The limit is 128 levels. An object inside 127 arrays is level 128 and passes, but an empty
  // array inside that object reaches 129 and is refused.
  struct Case {
    std::string texto;
    bool entendido;
  } cases[] = {
      {Anidado(128, '[', ']', ""), true},
      {Anidado(129, '[', ']', ""), false},
      {Anidado(127, '[', ']', "{\"a\": 1}"), true},
      {Anidado(127, '[', ']', "{\"a\": []}"), false},
      {"{\"a\": " + Anidado(127, '[', ']', "") + "}", true},
      {"{\"a\": " + Anidado(128, '[', ']', "") + "}", false},
      // Brackets inside a string are text, not nesting.
      {"{\"a\": \"" + Anidado(1000, '[', ']', "") + "\"}", true},
      // Far beyond any stack, well within the largest file read.
      {Anidado(500000, '[', ']', ""), false},
      {Anidado(32000, '[', ']', "{"), false},
      {"[1, 2", false},
  };
  for (const Case& c : cases) {
    const nlohmann::json valor = ParseJsonBounded(c.texto);
    // A refusal shows as a discarded value rather than an exception; only 40 characters and the
    // size are printed because some texts are 500000 long.
    EXPECT_EQ(!valor.is_discarded(), c.entendido) << c.texto.substr(0, 40) << " " << c.texto.size();
    if (c.entendido) {
      // Whatever is accepted must give the same text as the library's own parse dumped with indent
      // 2.
      EXPECT_EQ(JsonText(valor), nlohmann::json::parse(c.texto).dump(2));
    }
  }
}

TEST(WriteJsonFile, RefusesAValueNestedBeyondTheLimitAndWritesNothing) {
  CarpetaTemporal carpeta;
  const std::wstring ruta = carpeta.ruta() + L"\\estado.json";
  nlohmann::json valor = nlohmann::json::array();
  // Starts with one array and wraps it 127 times, giving exactly 128 levels, which JsonText still
  // accepts.
  for (int nivel = 1; nivel < 128; ++nivel) valor = nlohmann::json::array({valor});
  EXPECT_NO_THROW((void)JsonText(valor));
  // Wrapping in one more object makes 129 levels, one past the limit.
  valor = nlohmann::json::object({{"k", valor}});
  EXPECT_EQ(pruebas::MessageOf([&] { WriteJsonFile(ruta, valor); }), "JSON demasiado anidado.");
  EXPECT_FALSE(pruebas::Existe(ruta));
}

}  // namespace
}  // namespace tavelora
