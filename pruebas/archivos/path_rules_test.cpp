/*
 * Tests the path rules: normalization to local drive-letter paths, the two redirection checks,
 * component-wise containment, ASCII-only case-folded comparison, and the drive-letter path of an
 * open handle. Several tests use INTERCEPTA to replace a Windows call with a lambda for as long as
 * the returned object lives. These lambdas capture nothing, so they read and write their per-test
 * data through static variables that each test resets first. Link tests plant real folder links
 * inside temporary folders.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <stdexcept>
#include <string>

#include "base/manejadores.h"
#include "base/path_rules.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/mensajes.h"

namespace tavelora {
namespace {

using pruebas::MessageOf;

using pruebas::CarpetaTemporal;
using pruebas::PlantarEnlaceCarpeta;

TEST(NormalizeLocalPath, AcceptsDriveLetterPaths) {
  EXPECT_EQ(NormalizeLocalPath(L"C:\\"), L"C:\\");
  // ".." drops the component before it and "." disappears, so "C:\a\..\b\.\c" becomes "C:\b\c".
  EXPECT_EQ(NormalizeLocalPath(L"C:\\a\\..\\b\\.\\c"), L"C:\\b\\c");
  EXPECT_EQ(NormalizeLocalPath(L"C:/x/y"), L"C:\\x\\y");
}

TEST(NormalizeLocalPath, ResolvesRelativePathsAgainstTheCurrentFolder) {
  wchar_t current[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, current);
  std::wstring expected = current;
  // A current folder at a drive root already ends in a backslash, so one is added only when it is
  // missing.
  if (expected.back() != L'\\') expected += L'\\';
  EXPECT_EQ(NormalizeLocalPath(L"relativo.txt"), expected + L"relativo.txt");
}

TEST(NormalizeLocalPath, RefusesWithItsMessages) {
  struct Case {
    std::wstring path;
    const char* message;
  } cases[] = {
      {L"", "Ruta vacía o no válida."},
      {std::wstring(L"C:\\a\0b", 6), "Ruta vacía o no válida."},
      {L"\\\\servidor\\recurso\\x", "Se exige una ruta local absoluta."},
      {L"\\\\?\\C:\\Windows", "Se exige una ruta local absoluta."},
      {L"\\\\.\\pipe\\x", "Se exige una ruta local absoluta."},
      {L"C:\\datos\\a.txt:flujo", "Se exige una ruta local absoluta."},
      {L"C:\\" + std::wstring(32800, L'a'), "Ruta demasiado larga."},
  };
  // Only the first 40 characters are printed so the 32800-character case stays readable.
  for (const Case& c : cases)
    EXPECT_EQ(MessageOf([&] { (void)NormalizeLocalPath(c.path); }), c.message)
        << std::string(c.path.begin(), c.path.begin() + std::min<std::size_t>(c.path.size(), 40));
}

TEST(NormalizeLocalPath, ReportsAFailedCallAsTooLong) {
  // Whatever error the call reports, a zero result must be reported as a too-long path.
  auto failing = INTERCEPTA(GetFullPathNameW, [](LPCWSTR, DWORD, LPWSTR, LPWSTR*) -> DWORD {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  });
  EXPECT_EQ(MessageOf([] { (void)NormalizeLocalPath(L"C:\\x"); }), "Ruta demasiado larga.");
}

TEST(CheckLocalPathNoRedirection, TakesThePathAsGiven) {
  EXPECT_NO_THROW(CheckLocalPathNoRedirection(L"C:\\no\\existe\\todavia"));
  // None of these are resolved against the current folder: drive-relative, relative and
  // NUL-bearing paths are all refused outright.
  for (const std::wstring& bad : {std::wstring(L"C:"), std::wstring(L"C:x\\y"),
                                  std::wstring(L"relativo\\x"), std::wstring(L"C:\\a\0b", 6)})
    EXPECT_EQ(MessageOf([&] { CheckLocalPathNoRedirection(bad); }),
              "Se exige una ruta local absoluta.");
}

// The link sits two levels down, and paths are tried at the link itself, at a missing file under
// it, and at existing and missing folders beyond it.
TEST(RedirectionChecks, RefuseALinkAtEveryLevelWithTheirOwnMessages) {
  CarpetaTemporal carpeta;
  CarpetaTemporal destino;
  // carpeta\uno\enlace -> destino; paths through it at several depths.
  ASSERT_TRUE(CreateDirectoryW((carpeta / L"uno").c_str(), nullptr));
  const std::wstring enlace = carpeta / L"uno\\enlace";
  PlantarEnlaceCarpeta(enlace, destino.ruta());
  ASSERT_TRUE(CreateDirectoryW((destino / L"dentro").c_str(), nullptr));

  for (const std::wstring& path :
       {enlace, enlace + L"\\no-existe.txt", enlace + L"\\dentro", enlace + L"\\dentro\\x\\y"}) {
    EXPECT_EQ(MessageOf([&] { CheckNoRedirection(path); }), "La ruta tiene una redirección.");
    // The two checks word their messages differently, one with an accent and one without, and each
    // must keep its own.
    EXPECT_EQ(MessageOf([&] { CheckLocalPathNoRedirection(path); }),
              "La ruta tiene una redireccion.");
  }
  // A missing tail under real folders is not a redirection.
  EXPECT_NO_THROW(CheckNoRedirection(carpeta / L"uno\\otro\\archivo.txt"));
  EXPECT_NO_THROW(CheckLocalPathNoRedirection(carpeta / L"uno"));
}

TEST(RedirectionChecks, SeeAReparsePointReportedForAnyComponent) {
  // A file link or a junction looks like a plain file under Wine: report the attribute instead.
  static std::wstring marcado;
  marcado = L"C:\\Windows\\System32";
  // Only System32 reports a reparse point, so a path under it is refused while its sibling
  // SysWOW64 passes; the name match ignores case.
  auto atributos = INTERCEPTA(GetFileAttributesW, [](LPCWSTR path) -> DWORD {
    if (_wcsicmp(path, marcado.c_str()) == 0)
      return FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    return FILE_ATTRIBUTE_DIRECTORY;
  });
  EXPECT_EQ(MessageOf([] { CheckNoRedirection(L"C:\\Windows\\System32\\x.dll"); }),
            "La ruta tiene una redirección.");
  EXPECT_NO_THROW(CheckNoRedirection(L"C:\\Windows\\SysWOW64\\x.dll"));
}

TEST(RedirectionChecks, NeverQueryTheDriveRoot) {
  static int consultas;
  consultas = 0;
  // Every query would report a reparse point, so a count of zero shows that neither check asks
  // about "C:\" itself.
  auto atributos = INTERCEPTA(GetFileAttributesW, [](LPCWSTR) -> DWORD {
    ++consultas;
    return FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  });
  EXPECT_NO_THROW(CheckNoRedirection(L"C:\\"));
  EXPECT_NO_THROW(CheckLocalPathNoRedirection(L"C:\\"));
  EXPECT_EQ(consultas, 0);
}

TEST(IsStrictlyInside, ComparesWholeComponents) {
  struct Case {
    const wchar_t* child;
    const wchar_t* parent;
    bool inside;
  } cases[] = {
      {L"C:\\a\\b", L"C:\\a", true},    {L"c:\\A\\b", L"C:\\a", true},
      {L"C:\\a", L"C:\\a", false},      {L"C:\\ab", L"C:\\a", false},
      {L"C:\\a\\b", L"", false},        {L"C:\\\u00c1\\b", L"C:\\\u00e1", false},
      {L"C:\\a\\b\\c", L"C:\\a", true},
  };
  // Containment goes by whole components: "C:\ab" is not inside "C:\a", an equal path is not
  // strictly inside, ASCII case is folded, and Á versus á is not.
  for (const Case& c : cases) EXPECT_EQ(IsStrictlyInside(c.child, c.parent), c.inside);
}

TEST(SamePath, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(SamePath(L"C:\\Archivos\\X.EXE", L"c:\\archivos\\.\\x.exe"));
  EXPECT_FALSE(SamePath(L"C:\\\u00c1rbol", L"C:\\\u00e1rbol"));
  EXPECT_FALSE(SamePath(L"C:\\a", L"C:\\a\\b"));
  // An empty path is refused with an exception rather than compared.
  EXPECT_THROW((void)SamePath(L"", L"C:\\a"), std::runtime_error);
}

TEST(FinalPathOf, GivesTheDriveLetterPathOfAHandle) {
  CarpetaTemporal carpeta;
  // A directory handle can only be opened with FILE_FLAG_BACKUP_SEMANTICS.
  UniqueHandle folder(CreateFileW(carpeta.ruta().c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(folder);
  EXPECT_TRUE(SamePath(FinalPathOf(folder.get()), carpeta.ruta()));
  // The result must drop the "\\?\" prefix that the Windows call returns.
  EXPECT_FALSE(FinalPathOf(folder.get()).starts_with(L"\\\\?\\"));
}

TEST(FinalPathOf, IsEmptyForNetworkPathsAndFailures) {
  static const wchar_t* respuesta;
  auto final =
      INTERCEPTA(GetFinalPathNameByHandleW, [](HANDLE, LPWSTR buffer, DWORD size, DWORD) -> DWORD {
        // A null answer simulates a failed call; the intercept ignores the handle, so nullptr is
        // enough here.
        if (respuesta == nullptr) return 0;
        wcsncpy(buffer, respuesta, size);
        return static_cast<DWORD>(wcslen(respuesta));
      });
  respuesta = L"\\\\?\\UNC\\servidor\\recurso\\x";
  EXPECT_EQ(FinalPathOf(nullptr), L"");
  respuesta = nullptr;
  EXPECT_EQ(FinalPathOf(nullptr), L"");
  respuesta = L"\\\\?\\D:\\datos";
  // A UNC answer and a failure both give an empty string, while a "\\?\" drive path comes back
  // without its prefix.
  EXPECT_EQ(FinalPathOf(nullptr), L"D:\\datos");
}

}  // namespace
}  // namespace tavelora
