#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "archivos/json_file.h"
#include "pruebas/apoyo/carpetas.h"

namespace tavelora {
namespace {

using pruebas::CarpetaTemporal;
using pruebas::LeerArchivo;

TEST(WriteJsonFile, WritesSortedTwoSpaceRawUtf8WithoutFinalLineBreak) {
  CarpetaTemporal carpeta;
  const std::wstring ruta = carpeta.ruta() + L"\\estado.json";
  nlohmann::json valor;
  valor["zeta"] = "\xC3\xB1" "and\xC3\xBA";  // "ñandú"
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
            "  \"zeta\": \"\xC3\xB1" "and\xC3\xBA\"\n"
            "}");
}

TEST(WriteJsonFile, ReplacesTheWholeFile) {
  CarpetaTemporal carpeta;
  const std::wstring ruta = carpeta.ruta() + L"\\estado.json";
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

}  // namespace
}  // namespace tavelora
