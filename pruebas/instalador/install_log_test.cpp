#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "comun/install_log.h"
#include "pruebas/apoyo/anexado_atomico.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/procesos.h"

namespace tavelora {
namespace {

using pruebas::CarpetaTemporal;
using pruebas::LeerArchivo;

pruebas::Resultado procesos[2];

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "the file ends inside a line";
  return lines;
}

TEST(UtcTimestamp, FormatsTheSystemTime) {
  auto reloj = INTERCEPTA(
      GetSystemTime, [](LPSYSTEMTIME time) { *time = SYSTEMTIME{2025, 3, 5, 7, 9, 5, 1, 42}; });
  EXPECT_EQ(UtcTimestamp(), "2025-03-07T09:05:01.042Z");
}

TEST(AppendLogLine, AppendsStampedLinesWithTheBytesUnchanged) {
  CarpetaTemporal carpeta;
  InstallOptions options;
  options.logPath = carpeta / L"instalacion10.log";
  AppendLogLine(options, "instalaci\xC3\xB3n: paso archivos.");
  AppendLogLine(options,
                "dos\nl\xC3\xAD"
                "neas");
  const std::string text = LeerArchivo(options.logPath);
  const std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*)$)");
  ASSERT_EQ(text.substr(24, 1), " ");
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 2u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, line));
  EXPECT_EQ(match[1], "instalaci\xC3\xB3n: paso archivos.");
  EXPECT_EQ(lines[1].substr(25),
            "dos\nl\xC3\xAD"
            "neas");
}

TEST(AppendLogLine, LosesTheLineQuietlyWhenTheFileCannotBeOpened) {
  CarpetaTemporal carpeta;
  InstallOptions options;
  options.logPath = carpeta / L"no-existe\\instalacion10.log";
  EXPECT_NO_THROW(AppendLogLine(options, "perdida"));
  EXPECT_FALSE(pruebas::Existe(options.logPath));
  options.logPath.clear();
  EXPECT_NO_THROW(AppendLogLine(options, "sin registro"));
}

TEST(AppendLogLine, RefusesALogPathThroughALink) {
  CarpetaTemporal carpeta;
  CarpetaTemporal destino;
  pruebas::PlantarEnlaceCarpeta(carpeta / L"enlace", destino.ruta());
  InstallOptions options;
  options.logPath = carpeta / L"enlace\\instalacion10.log";
  try {
    AppendLogLine(options, "x");
    ADD_FAILURE() << "wrote through a link";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "La ruta tiene una redirección.");
  }
  EXPECT_FALSE(pruebas::Existe(destino / L"instalacion10.log"));
}

TEST(AppendLogLine, ConcurrentProcessesAndThreadsLeaveWholeLines) {
  CarpetaTemporal carpeta;
  InstallOptions options;
  options.logPath = carpeta / L"compartido.log";
  constexpr int kLines = 300;
  pruebas::AnexadoAtomico comoEnWindows;
  // Two other processes and two threads of this one append to the same file at once.
  const std::wstring escritor = pruebas::CarpetaDeLasPruebas() + L"\\escritor_registro.exe";
  std::thread p1([&] {
    procesos[0] = pruebas::Ejecutar(escritor, {options.logPath, L"p", L"300"});
  });
  std::thread p2([&] {
    procesos[1] = pruebas::Ejecutar(escritor, {options.logPath, L"q", L"300"});
  });
  auto writer = [&](char tag) {
    const std::string message(200, tag);
    for (int i = 0; i < kLines; ++i) AppendLogLine(options, message);
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  for (std::thread* t : {&p1, &p2, &a, &b}) t->join();
  for (const pruebas::Resultado& r : procesos) EXPECT_TRUE(r.terminado && r.codigo == 0);
  const std::vector<std::string> lines = Lines(LeerArchivo(options.logPath));
  ASSERT_EQ(lines.size(), 4u * kLines);
  std::map<char, int> counts;
  for (const std::string& l : lines) {
    ASSERT_EQ(l.size(), 225u);
    const char tag = l[25];
    EXPECT_EQ(l.substr(25), std::string(200, tag));
    ++counts[tag];
  }
  EXPECT_EQ(counts,
            (std::map<char, int>{{'a', kLines}, {'b', kLines}, {'p', kLines}, {'q', kLines}}));
}

// What makes lines whole on Windows: an append-only handle shared for reading and writing, not
// following links, and the whole line in a single write.
TEST(AppendLogLine, AsksForOneAppendOnlyWritePerLine) {
  CarpetaTemporal carpeta;
  static DWORD access, share, disposition, flags;
  static int writes;
  static decltype(CreateFileW)* realCreate;
  static decltype(WriteFile)* realWrite;
  access = share = disposition = flags = 0;
  writes = 0;
  auto open = INTERCEPTA(CreateFileW,
                         [](LPCWSTR name, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD d,
                            DWORD f, HANDLE t) -> HANDLE {
                           access = a;
                           share = s;
                           disposition = d;
                           flags = f;
                           return realCreate(name, a, s, sa, d, f, t);
                         });
  auto write = INTERCEPTA(WriteFile, [](HANDLE h, LPCVOID b, DWORD n, LPDWORD w, LPOVERLAPPED o) {
    ++writes;
    return realWrite(h, b, n, w, o);
  });
  realCreate = open.original();
  realWrite = write.original();
  InstallOptions options;
  options.logPath = carpeta / L"r.log";
  AppendLogLine(options, "una l\xC3\xADnea");
  EXPECT_EQ(access, static_cast<DWORD>(FILE_APPEND_DATA));
  EXPECT_EQ(share, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
  EXPECT_EQ(disposition, static_cast<DWORD>(OPEN_ALWAYS));
  EXPECT_EQ(flags, static_cast<DWORD>(FILE_FLAG_OPEN_REPARSE_POINT));
  EXPECT_EQ(writes, 1);
}

// A run that removes the folder of its default log keeps the log beside it and writes on there;
// everything else keeps to the log's own place.
TEST(KeepLogOutside, TheKeptLogHoldsWhatTheRemovedFolderHadAndTheLinesAfter) {
  CarpetaTemporal raiz;
  const std::wstring folder = raiz / L"TaveloraNativoUacPrueba-0123abcd";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  InstallOptions options;
  options.logPath = folder + L"\\instalacion10.log";
  options.keptLogPath = folder + L"-registro\\instalacion10.log";

  // While the folder is there, no line goes to the kept place, even when that place exists.
  AppendLogLine(options, "antes de quitar");
  EXPECT_FALSE(pruebas::Existe(options.keptLogPath));
  KeepLogOutside(options);
  ASSERT_EQ(LeerArchivo(options.keptLogPath), LeerArchivo(options.logPath));
  AppendLogLine(options, "la carpeta sigue");
  EXPECT_EQ(Lines(LeerArchivo(options.keptLogPath)).size(), 1u);

  // A second keeping appends; once the folder is gone the lines follow the log there.
  KeepLogOutside(options);
  pruebas::BorrarArbol(folder);
  AppendLogLine(options, "ya sin la carpeta");
  const std::vector<std::string> kept = Lines(LeerArchivo(options.keptLogPath));
  ASSERT_EQ(kept.size(), 4u);
  const std::vector<std::string> expected = {"antes de quitar", "antes de quitar",
                                             "la carpeta sigue", "ya sin la carpeta"};
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].substr(25), expected[i]);
  EXPECT_FALSE(pruebas::Existe(folder));
}

// A folder whose removal waits for the restart (a program in it was in use) still stands: a line
// written there would create the log again, and the folder would never go.
TEST(KeepLogOutside, AFolderLeftWaitingForTheRestartGetsNoLogAgain) {
  CarpetaTemporal raiz;
  const std::wstring folder = raiz / L"TaveloraNativoUacPrueba-0123abcd";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  InstallOptions options;
  options.logPath = folder + L"\\instalacion10.log";
  options.keptLogPath = folder + L"-registro\\instalacion10.log";
  AppendLogLine(options, "antes de quitar");
  KeepLogOutside(options);
  ASSERT_TRUE(DeleteFileW(options.logPath.c_str()));
  pruebas::EscribirArchivo(folder + L"\\TaveloraNativoInstalar.exe.quitar-1-2-0", "MZ");
  AppendLogLine(options, "después de quitar");
  EXPECT_FALSE(pruebas::Existe(options.logPath));
  const std::vector<std::string> kept = Lines(LeerArchivo(options.keptLogPath));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].substr(25), "después de quitar");
  // A folder that holds anything else is still the log's place.
  pruebas::EscribirArchivo(folder + L"\\LEEME.txt", "x");
  AppendLogLine(options, "otra vez");
  EXPECT_TRUE(pruebas::Existe(options.logPath));
}

TEST(KeepLogOutside, NothingIsKeptForAGivenLogOrWhenThePlaceCannotBeMade) {
  CarpetaTemporal raiz;
  InstallOptions options;
  options.logPath = raiz / L"dado\\instalacion10.log";
  ASSERT_TRUE(CreateDirectoryW((raiz / L"dado").c_str(), nullptr));
  AppendLogLine(options, "con --registro");
  // With "--registro" there is no kept place: nothing is made anywhere.
  EXPECT_NO_THROW(KeepLogOutside(options));
  EXPECT_EQ(pruebas::ContenidoArbol(raiz.ruta()).size(), 2u);

  options.keptLogPath = raiz / L"guardado\\instalacion10.log";
  auto crear = INTERCEPTA(
      SHCreateDirectoryExW,
      [](HWND, LPCWSTR, const SECURITY_ATTRIBUTES*) -> int { return ERROR_ACCESS_DENIED; });
  EXPECT_NO_THROW(KeepLogOutside(options));
  EXPECT_FALSE(pruebas::Existe(raiz / L"guardado"));
  // The writer never makes the folder itself: the line is lost.
  pruebas::BorrarArbol(raiz / L"dado");
  EXPECT_NO_THROW(AppendLogLine(options, "perdida"));
  EXPECT_FALSE(pruebas::Existe(options.keptLogPath));
}

TEST(KeptLogPath, IsTheInstallFoldersRegistroSibling) {
  InstallerPaths paths;
  paths.installFolder = L"C:\\Program Files\\TaveloraNativo";
  EXPECT_EQ(KeptLogPath(paths), L"C:\\Program Files\\TaveloraNativo-registro\\instalacion10.log");
}

TEST(AppendServiceLogLine, AppendsToTheServiceFolderLog) {
  CarpetaTemporal carpeta;
  ServiceLocation location{L"x", L"y", carpeta.ruta()};
  AppendServiceLogLine(location, "actualizaci\xC3\xB3n: puesta 0.19.67.0");
  const std::vector<std::string> lines = Lines(LeerArchivo(carpeta / L"servicio.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(24), " actualizaci\xC3\xB3n: puesta 0.19.67.0");
}

}  // namespace
}  // namespace tavelora
