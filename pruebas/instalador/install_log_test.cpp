#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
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

// The line that opens each run's part of the kept log, without its time stamp.
const std::string kMark =
    "registro conservado de la carpeta de instalaci\xC3\xB3n, antes de quitarla:";
constexpr std::size_t kMiB = 1 << 20;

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

// The options of a run whose log is the default one of `folder`, created here, with its kept
// place beside it.
InstallOptions DefaultLogIn(const std::wstring& folder) {
  EXPECT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  InstallOptions options;
  options.logPath = folder + L"\\instalacion10.log";
  options.keptLogPath = folder + L"-registro\\instalacion10.log";
  return options;
}

// A run that removes the folder of its default log keeps the log beside it and writes on there;
// everything else keeps to the log's own place.
TEST(KeepLogOutside, TheKeptLogHoldsWhatTheRemovedFolderHadAndTheLinesAfter) {
  CarpetaTemporal raiz;
  const std::wstring folder = raiz / L"TaveloraNativoUacPrueba-0123abcd";
  const InstallOptions options = DefaultLogIn(folder);

  // While the folder is there, no line goes to the kept place, even when that place exists.
  AppendLogLine(options, "antes de quitar");
  EXPECT_FALSE(pruebas::Existe(options.keptLogPath));
  KeepLogOutside(options);
  const std::string log = LeerArchivo(options.logPath);
  const std::string first = LeerArchivo(options.keptLogPath);
  ASSERT_GT(first.size(), log.size());
  EXPECT_EQ(first.substr(first.size() - log.size()), log);
  AppendLogLine(options, "la carpeta sigue");
  EXPECT_EQ(Lines(LeerArchivo(options.keptLogPath)).size(), 2u);

  // A second keeping adds a run; once the folder is gone the lines follow the log there.
  KeepLogOutside(options);
  pruebas::BorrarArbol(folder);
  AppendLogLine(options, "ya sin la carpeta");
  const std::vector<std::string> kept = Lines(LeerArchivo(options.keptLogPath));
  ASSERT_EQ(kept.size(), 6u);
  const std::vector<std::string> expected = {
      kMark, "antes de quitar", kMark, "antes de quitar", "la carpeta sigue", "ya sin la carpeta"};
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].substr(25), expected[i]);
  EXPECT_FALSE(pruebas::Existe(folder));
}

// A folder whose removal waits for the restart (a program in it was in use) still stands: a line
// written there would create the log again, and the folder would never go.
TEST(KeepLogOutside, AFolderLeftWaitingForTheRestartGetsNoLogAgain) {
  CarpetaTemporal raiz;
  const std::wstring folder = raiz / L"TaveloraNativoUacPrueba-0123abcd";
  const InstallOptions options = DefaultLogIn(folder);
  AppendLogLine(options, "antes de quitar");
  KeepLogOutside(options);
  ASSERT_TRUE(DeleteFileW(options.logPath.c_str()));
  pruebas::EscribirArchivo(folder + L"\\TaveloraNativoInstalar.exe.quitar-1-2-0", "MZ");
  AppendLogLine(options, "después de quitar");
  EXPECT_FALSE(pruebas::Existe(options.logPath));
  const std::vector<std::string> kept = Lines(LeerArchivo(options.keptLogPath));
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[2].substr(25), "después de quitar");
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

// A log of `bytes` bytes or a little more, of whole stamped lines that name the run.
std::string RunLog(int run, std::size_t bytes) {
  std::string text;
  char line[96];
  for (int i = 0; text.size() < bytes; ++i) {
    std::snprintf(line, sizeof line,
                  "2025-03-07T09:05:01.042Z ejecuci\xC3\xB3n %d l\xC3\xAD"
                  "nea %07d %s\r\n",
                  run, i, std::string(40, 'x').c_str());
    text += line;
  }
  return text;
}

// For each run of the kept log (a marked line opens it), its number and how many of its lines
// are there; lines before the first mark count as run -1.
std::vector<std::pair<int, std::size_t>> Runs(const std::string& text) {
  std::vector<std::pair<int, std::size_t>> runs;
  for (const std::string& line : Lines(text)) {
    if (line.substr(25) == kMark) {
      runs.emplace_back(-2, 0);
      continue;
    }
    int run = -1;
    std::sscanf(line.c_str() + 25, "ejecuci\xC3\xB3n %d", &run);
    if (runs.empty()) runs.emplace_back(-1, 0);
    if (runs.back().first == -2) runs.back().first = run;
    if (runs.back().first != -1) {
      EXPECT_EQ(runs.back().first, run) << "a run mixed with another: " << line;
    }
    ++runs.back().second;
  }
  return runs;
}

std::size_t LinesIn(const std::string& log) {
  return Lines(log).size();
}

// The kept log stays within 8 MiB: every keeping drops the oldest whole runs that no longer fit,
// whatever the log held before runs were marked, and lines added once the folder is gone trim it
// too.
TEST(KeepLogOutside, TheKeptLogDropsItsOldestWholeRuns) {
  CarpetaTemporal raiz;
  const std::wstring folder = raiz / L"TaveloraNativoUacPrueba-0123abcd";
  const InstallOptions options = DefaultLogIn(folder);
  ASSERT_TRUE(CreateDirectoryW((folder + L"-registro").c_str(), nullptr));
  // Kept before runs were marked: one unmarked run.
  const std::string unmarked = RunLog(0, 1 * kMiB);
  pruebas::EscribirArchivo(options.keptLogPath, unmarked);

  struct Case {
    int run;
    std::size_t bytes;
    std::vector<std::pair<int, std::size_t>> expected;  // run, lines (0: all of the run's log)
  };
  const std::size_t big = LinesIn(RunLog(3, 3 * kMiB));
  const Case cases[] = {
      {1, 3 * kMiB, {{-1, LinesIn(unmarked)}, {1, 0}}},  // 1 + 3 MiB fit
      {2, 3 * kMiB, {{-1, LinesIn(unmarked)}, {1, 0}, {2, 0}}},
      {3, 3 * kMiB, {{2, 0}, {3, big}}},  // 10 MiB do not: the two oldest go whole
      {4, 1 * kMiB, {{2, 0}, {3, big}, {4, 0}}},
      // A log beyond 4 MiB gives its newest 4 MiB, from a whole line.
      {5, 6 * kMiB, {{4, 0}, {5, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("run " + std::to_string(c.run));
    const std::string log = RunLog(c.run, c.bytes);
    pruebas::EscribirArchivo(options.logPath, log);
    KeepLogOutside(options);
    const std::string kept = LeerArchivo(options.keptLogPath);
    EXPECT_LE(kept.size(), 8 * kMiB);
    const auto runs = Runs(kept);
    ASSERT_EQ(runs.size(), c.expected.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].first, c.expected[i].first);
      if (c.expected[i].second != 0) {
        EXPECT_EQ(runs[i].second, c.expected[i].second);
      }
    }
    if (c.bytes <= 4 * kMiB) {
      EXPECT_EQ(kept.substr(kept.size() - log.size()), log);
    } else {
      const std::size_t line = log.find("\r\n") + 2;
      EXPECT_LE(runs.back().second, 4 * kMiB / line);
      EXPECT_GE(runs.back().second, 4 * kMiB / line - 1);
      EXPECT_EQ(kept.substr(kept.size() - 1000), log.substr(log.size() - 1000));
    }
  }
  EXPECT_FALSE(pruebas::Existe(options.keptLogPath + L".nuevo"));

  // Runs that find no folder add their lines there: past the limit the oldest run goes first.
  const std::string before = LeerArchivo(options.keptLogPath);
  pruebas::EscribirArchivo(options.keptLogPath, before + "2025-03-07T09:05:01.042Z " + kMark +
                                                    "\r\n" +
                                                    RunLog(6, 8 * kMiB - before.size() + 10));
  pruebas::BorrarArbol(folder);
  AppendLogLine(options, "ejecuci\xC3\xB3n 6 sin carpeta");
  const std::string kept = LeerArchivo(options.keptLogPath);
  EXPECT_LE(kept.size(), 8 * kMiB);
  const auto runs = Runs(kept);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs.front().first, 5);
  EXPECT_EQ(Lines(kept).back().substr(25), "ejecuci\xC3\xB3n 6 sin carpeta");
}

// The kept log is replaced whole; when it cannot be (a reader holds it without delete sharing),
// the run is added at its end and nothing of it is lost.
TEST(KeepLogOutside, AKeptLogThatCannotBeReplacedGetsTheRunAppended) {
  CarpetaTemporal raiz;
  const std::wstring folder = raiz / L"TaveloraNativoUacPrueba-0123abcd";
  const InstallOptions options = DefaultLogIn(folder);
  AppendLogLine(options, "primera");
  KeepLogOutside(options);
  const std::string before = LeerArchivo(options.keptLogPath);
  auto mover = INTERCEPTA(MoveFileExW, [](LPCWSTR, LPCWSTR, DWORD) -> BOOL {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  });
  AppendLogLine(options, "segunda");
  KeepLogOutside(options);
  const std::string kept = LeerArchivo(options.keptLogPath);
  EXPECT_EQ(kept.substr(0, before.size()), before);
  const std::vector<std::string> lines = Lines(kept);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2].substr(25), kMark);
  EXPECT_EQ(lines[4].substr(25), "segunda");
  EXPECT_FALSE(pruebas::Existe(options.keptLogPath + L".nuevo"));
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
