#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "comun/install_options.h"
#include "motor/install_record.h"
#include "pruebas/apoyo/carpetas.h"

namespace tavelora {
namespace {

using pruebas::CarpetaTemporal;
using pruebas::EscribirArchivo;

TEST(ReadInstallRecord, WhatCannotBeReadIsAnEmptyRecord) {
  const std::string casos[] = {
      "",                                                     // empty file: not JSON
      "{\"version\": ",                                       // cut short
      "{\"version\": \"1.0\xC3(\"}",                          // invalid UTF-8
      "{\"version\": \"" + std::string(16'400, '1') + "\"}",  // over 16,384 bytes
  };
  for (const std::string& contenido : casos) {
    CarpetaTemporal carpeta;
    EscribirArchivo(carpeta / L"instalacion10.json", contenido);
    EXPECT_EQ(ReadInstallRecord(carpeta.ruta()), nlohmann::json::object()) << contenido.size();
  }
  CarpetaTemporal vacia;
  EXPECT_EQ(ReadInstallRecord(vacia.ruta()), nlohmann::json::object());
}

TEST(ReadInstallRecord, ReadsMembersWithEmptyDefaults) {
  CarpetaTemporal carpeta;
  EscribirArchivo(carpeta / L"instalacion10.json",
                  "{\"version\": \"0.19.67.0\", \"sha256\": \"AB\", \"otro\": 3}");
  const nlohmann::json registro = ReadInstallRecord(carpeta.ruta());
  EXPECT_EQ(RecordText(registro, "version"), "0.19.67.0");
  EXPECT_EQ(RecordText(registro, "sha256"), "AB");
  EXPECT_EQ(RecordText(registro, "tarea"), "");
}

TEST(ReadInstallRecord, AWrongTypeFailsTheStepThatReadsIt) {
  CarpetaTemporal carpeta;
  EscribirArchivo(carpeta / L"instalacion10.json", "[\"version\"]");
  const nlohmann::json lista = ReadInstallRecord(carpeta.ruta());
  EXPECT_TRUE(lista.is_array());
  EXPECT_THROW((void)RecordText(lista, "tarea"), nlohmann::json::type_error);

  EscribirArchivo(carpeta / L"instalacion10.json", "{\"tarea\": 7}");
  EXPECT_THROW((void)RecordText(ReadInstallRecord(carpeta.ruta()), "tarea"),
               nlohmann::json::type_error);
}

TEST(TestTaskPath, EmptyForTheDefaultInstallationOwnForATestOne) {
  EXPECT_EQ(TestTaskPath(ResolveServiceLocation(L"")), L"");
  pruebas::InstalacionPrueba prueba;
  EXPECT_EQ(TestTaskPath(ResolveServiceLocation(prueba.carpeta())),
            L"\\Tavelora\\NativoPrueba-" + prueba.sufijo());
}

}  // namespace
}  // namespace tavelora
