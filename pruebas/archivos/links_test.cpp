// Every elevated operation refuses a path that goes through a folder link, wherever the link
// sits, before it writes, copies, deletes or re-secures anything.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archivos/file_operations.h"
#include "archivos/private_files.h"
#include "archivos/protected_folders.h"
#include "base/security_descriptors.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/archivos/seguridad_pedida.h"

namespace tavelora {
namespace {

using pruebas::CarpetaTemporal;
using pruebas::MessageOf;
using pruebas::RegistroSeguridad;

struct Operacion {
  const char* nombre;
  // Runs the operation on a path p that goes through the link; g is a plain folder with a file
  // "bueno.txt" in it.
  std::function<void(const std::wstring& p, const std::wstring& g)> ejecutar;
  const char* mensaje;
};

std::string DeleteInsideCounts(const DeletionCounts& cuentas) {
  if (cuentas.deleted == 0 && cuentas.failed == 1) return "(refused)";
  return "deleted " + std::to_string(cuentas.deleted) + ", failed " +
         std::to_string(cuentas.failed);
}

TEST(Links, EveryOperationRefusesAPathThroughALinkAtAnyLevel) {
  const Operacion operaciones[] = {
      {"CreateProtectedFolder", [](auto& p, auto&) { CreateProtectedFolder(p + L"\\nueva", true); },
       "La ruta tiene una redirección."},
      {"ApplyProtectedSddl", [](auto& p, auto&) { ApplyProtectedSddl(p, kSddlFolderUsersRead); },
       "La ruta tiene una redireccion."},
      {"CopyVerified (origen)",
       [](auto& p, auto& g) { CopyVerified(p + L"\\testigo.txt", g + L"\\copia.txt"); },
       "La ruta tiene una redirección."},
      {"CopyVerified (destino)",
       [](auto& p, auto& g) { CopyVerified(g + L"\\bueno.txt", p + L"\\copia.txt"); },
       "La ruta tiene una redirección."},
      {"CopyBackupTree (origen)", [](auto& p, auto& g) { CopyBackupTree(p, g + L"\\r", {}); },
       "La ruta tiene una redirección."},
      {"CopyBackupTree (destino)", [](auto& p, auto& g) { CopyBackupTree(g, p + L"\\r", {}); },
       "La ruta tiene una redirección."},
      {"SaveFile",
       [](auto& p, auto&) {
         SaveFile(p + L"\\guardado.bin", {1, 2, 3});
       },
       "La ruta tiene una redirección."},
      {"ReadFileLimited", [](auto& p, auto&) { (void)ReadFileLimited(p + L"\\testigo.txt", 100); },
       "La ruta tiene una redirección."},
      {"DeleteTree", [](auto& p, auto&) { DeleteTree(p); }, "La ruta tiene una redirección."},
      {"ProtectTree", [](auto& p, auto&) { (void)ProtectTree(p, false); },
       "La ruta tiene una redirección."},
      {"WritePrivateFile", [](auto& p, auto&) { WritePrivateFile(p + L"\\privado.json", "{}"); },
       "La ruta tiene una redirección."},
      {"DeleteTreeInside (raíz)",
       [](auto& p, auto&) {
         throw std::runtime_error(DeleteInsideCounts(DeleteTreeInside(p, p + L"\\testigo.txt")));
       },
       "(refused)"},
  };

  CarpetaTemporal carpeta;
  CarpetaTemporal bueno;
  pruebas::EscribirArchivo(bueno / L"bueno.txt", "b");
  CarpetaTemporal destino;  // where every link points: it must come out untouched
  pruebas::EscribirArchivo(destino / L"testigo.txt", "t");
  ASSERT_TRUE(CreateDirectoryW((destino / L"sub").c_str(), nullptr));
  pruebas::EscribirArchivo(destino / L"sub\\testigo.txt", "st");
  const std::vector<std::wstring> antes = pruebas::ContenidoArbol(destino.ruta());

  // A link right below the drive root, one deep inside, and paths ending at or below them.
  const std::wstring cercaDeLaRaiz = L"C:\\tvl-" + pruebas::SufijoAleatorio(8);
  const std::wstring profundo = carpeta / L"uno\\dos";
  ASSERT_TRUE(CreateDirectoryW((carpeta / L"uno").c_str(), nullptr));
  struct QuitarEnlace {
    std::wstring ruta;
    ~QuitarEnlace() { pruebas::BorrarArbol(ruta); }  // removes the link, never its target
  } quitar{cercaDeLaRaiz};
  pruebas::PlantarEnlaceCarpeta(cercaDeLaRaiz, destino.ruta());
  pruebas::PlantarEnlaceCarpeta(profundo, destino.ruta());
  const std::wstring rutas[] = {cercaDeLaRaiz, cercaDeLaRaiz + L"\\sub", profundo,
                                profundo + L"\\sub"};

  for (const Operacion& operacion : operaciones) {
    for (const std::wstring& ruta : rutas) {
      RegistroSeguridad registro;
      EXPECT_EQ(MessageOf([&] { operacion.ejecutar(ruta, bueno.ruta()); }), operacion.mensaje)
          << operacion.nombre << " " << pruebas::RutaUnix(ruta);
      EXPECT_TRUE(RegistroSeguridad::pedidas().empty()) << operacion.nombre;
      EXPECT_EQ(pruebas::ContenidoArbol(destino.ruta()), antes) << operacion.nombre;
    }
  }
  // DeleteTreeInside with a sound root and a target through the link.
  EXPECT_EQ(DeleteInsideCounts(DeleteTreeInside(carpeta.ruta(), profundo + L"\\sub")), "(refused)");
  EXPECT_EQ(pruebas::ContenidoArbol(destino.ruta()), antes);
}

}  // namespace
}  // namespace tavelora
