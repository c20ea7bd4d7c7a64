/*
 * Tests the SHA-256 helpers: Sha256Of and the incremental Sha256Hasher against fixed digests,
 * HexLower formatting, and two file hashes. Sha256FileHex gives lowercase hex and is limited to 64
 * MiB; Sha256ExecutableHex gives uppercase hex and has no limit. Files are made in temporary
 * folders. INTERCEPTA replaces Windows and CNG imports with lambdas that have no captures and read
 * static state, to force failed reads, size changes, link attributes and CNG errors. The
 * CngFailures fixture counts open providers and hashes, showing that every failing path releases
 * what it took.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <bcrypt.h>

#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/mensajes.h"

namespace tavelora {
namespace {

using pruebas::MessageOf;

using pruebas::CarpetaTemporal;
using pruebas::EscribirArchivo;
using pruebas::ImportPatch;

// Expected for an empty string, an empty file, and a hasher whose only update was refused.
constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// A negative NTSTATUS, so it counts as a failure; the wrappers return it without calling the real
// function.
constexpr NTSTATUS kStatusUnsuccessful = static_cast<NTSTATUS>(0xC0000001);

std::string Upper(std::string text) {
  // Each char is cast to unsigned char first, because std::toupper is undefined for negative
  // values other than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string HexOf(const std::string& text) {
  return HexLower(Sha256Of(text.data(), text.size()));
}

// A file of `size` zero bytes, made without writing them (the file system leaves it sparse).
void MakeZeroFile(const std::wstring& path, LONGLONG size) {
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  // An ASSERT that fails here only returns from this helper; the calling test goes on.
  ASSERT_TRUE(file);
  LARGE_INTEGER end{};
  end.QuadPart = size;
  // Moving the pointer to the size and then setting the end there gives the file exactly that
  // length.
  ASSERT_TRUE(SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(file.get()));
}

TEST(Sha256, MatchesTheKnownVectors) {
  EXPECT_EQ(HexOf(""), kEmptyDigest);
  EXPECT_EQ(HexOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string million(1000000, 'a');
  const char kMillion[] = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(HexOf(million), kMillion);
  // The same digest fed in uneven pieces, with empty updates between them.
  Sha256Hasher hasher;
  // Piece sizes run 1, 4, 13, 40, 121 and so on; std::min clips the last piece to what remains.
  for (std::size_t done = 0, step = 1; done < million.size(); done += step, step = step * 3 + 1) {
    hasher.Update(million.data() + done, std::min(step, million.size() - done));
    // An empty update with a null pointer must leave the running hash unchanged.
    hasher.Update(nullptr, 0);
  }
  EXPECT_EQ(HexLower(hasher.Finish()), kMillion);
}

TEST(Sha256, HexIsTwoLowerCaseDigitsPerByteHighNibbleFirst) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(HexLower(bytes, sizeof bytes), "000fa0ff5c");
  // A length of zero gives an empty string.
  EXPECT_EQ(HexLower(bytes, 0), "");
}

TEST(Sha256Hasher, RefusesUseAfterFinishAndOversizedUpdates) {
  Sha256Hasher hasher;
  const char byte = 'x';
  // The length is refused before a single byte is touched.
  EXPECT_EQ(MessageOf([&] { hasher.Update(&byte, std::size_t{0x100000000}); }),
            "SHA-256 fuera de límite.");
  // The refused update left the hasher empty, so it still finishes with the empty digest.
  EXPECT_EQ(HexLower(hasher.Finish()), kEmptyDigest);
  // After Finish an update is refused with the limit message, and a second Finish with its own
  // message.
  EXPECT_EQ(MessageOf([&] { hasher.Update(&byte, 1); }), "SHA-256 fuera de límite.");
  EXPECT_EQ(MessageOf([&] { (void)hasher.Finish(); }), "SHA-256 ya terminado.");
}

TEST(Sha256Files, BothHashesAgreeUpToLetterCase) {
  CarpetaTemporal carpeta;
  const std::wstring vacio = carpeta / L"vacio.bin";
  const std::wstring datos = carpeta / L"datos.bin";
  EscribirArchivo(vacio, "");
  // More than one read chunk, not a multiple of it.
  std::string contenido(65536 * 2 + 17, '\0');
  // Multiplying by 7 gives varied bytes, so a chunk dropped or repeated at a boundary would change
  // the digest.
  for (std::size_t i = 0; i < contenido.size(); ++i) contenido[i] = static_cast<char>(i * 7);
  EscribirArchivo(datos, contenido);

  // The same digest, lowercase from the bounded hash and uppercase from the executable hash.
  EXPECT_EQ(Sha256FileHex(vacio), kEmptyDigest);
  EXPECT_EQ(Sha256ExecutableHex(vacio), Upper(kEmptyDigest));
  EXPECT_EQ(Sha256FileHex(datos), HexOf(contenido));
  EXPECT_EQ(Sha256ExecutableHex(datos), Upper(HexOf(contenido)));
}

TEST(Sha256Files, TheBoundedHashTakesAtMost64MiB) {
  CarpetaTemporal carpeta;
  const std::wstring archivo = carpeta / L"limite.bin";
  // Exactly 64 MiB is hashed; the next size, one byte more, is refused.
  MakeZeroFile(archivo, 67108864);
  EXPECT_EQ(Sha256FileHex(archivo),
            "3b6a07d0d404fab4e23b6d34bc6696a6a312dd92821332385e5af7c01c421351");
  MakeZeroFile(archivo, 67108865);
  EXPECT_EQ(MessageOf([&] { (void)Sha256FileHex(archivo); }),
            "Archivo no válido o mayor de 64 MB.");
  // The executable hash has no bound.
  EXPECT_EQ(Sha256ExecutableHex(archivo).size(), 64u);
}

TEST(Sha256Files, RefuseWhatIsNotAPlainFile) {
  CarpetaTemporal carpeta;
  CarpetaTemporal destino;
  EscribirArchivo(destino / L"dentro.exe", "MZ");
  const std::wstring enlace = carpeta / L"enlace";
  pruebas::PlantarEnlaceCarpeta(enlace, destino.ruta());

  // A missing file, a folder and a link to a folder each fail both hashes.
  for (const std::wstring& path : {carpeta / L"no-existe.exe", carpeta.ruta(), enlace}) {
    EXPECT_EQ(MessageOf([&] { (void)Sha256FileHex(path); }), "Archivo no válido o mayor de 64 MB.");
    // Opened without folder semantics, a folder or a folder link cannot even be opened.
    EXPECT_EQ(MessageOf([&] { (void)Sha256ExecutableHex(path); }),
              "No se puede leer el ejecutable para SHA-256.");
  }
}

// Wine shows a link to a file as the file it points to: report the attributes a file link has.
TEST(Sha256Files, RefuseAFileLinkOrFailedInformation) {
  CarpetaTemporal carpeta;
  const std::wstring archivo = carpeta / L"archivo.exe";
  EscribirArchivo(archivo, "MZ");
  // Static so the lambda, which has no captures, can read it.
  static BOOL answer;
  auto information =
      INTERCEPTA(GetFileInformationByHandle, [](HANDLE, LPBY_HANDLE_FILE_INFORMATION info) -> BOOL {
        *info = {};
        info->dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;
        return answer;
      });
  // The reparse-point attributes are refused whether the call reports success or failure.
  for (BOOL a : {TRUE, FALSE}) {
    answer = a;
    EXPECT_EQ(MessageOf([&] { (void)Sha256FileHex(archivo); }),
              "Archivo no válido o mayor de 64 MB.");
    EXPECT_EQ(MessageOf([&] { (void)Sha256ExecutableHex(archivo); }),
              "Ejecutable SHA-256 no valido.");
  }
}

TEST(Sha256Files, TheBoundedHashNeedsTheSize) {
  CarpetaTemporal carpeta;
  const std::wstring archivo = carpeta / L"archivo.bin";
  EscribirArchivo(archivo, "abc");
  // A file whose size cannot be read is refused by the bounded hash.
  auto size = INTERCEPTA(GetFileSizeEx, [](HANDLE, PLARGE_INTEGER) -> BOOL {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  });
  EXPECT_EQ(MessageOf([&] { (void)Sha256FileHex(archivo); }),
            "Archivo no válido o mayor de 64 MB.");
}

// The file is opened without write sharing, so nothing can really change it while it is read:
// the reads report a file that grew or shrank instead.
TEST(Sha256Files, ReadsThatFailOrChangeSizeAreReported) {
  CarpetaTemporal carpeta;
  const std::wstring archivo = carpeta / L"archivo.bin";
  EscribirArchivo(archivo, std::string(70000, 'q'));
  enum class Read { kFails, kGrows, kShrinks };
  // Both are static so the lambda, which has no captures, can reach them.
  static Read mode;
  static decltype(&ReadFile) real;
  auto reads = INTERCEPTA(
      ReadFile,
      [](HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) -> BOOL {
        if (mode == Read::kFails) {
          SetLastError(ERROR_IO_DEVICE);
          return FALSE;
        }
        // Reporting zero bytes at once looks like an end of file before the known size.
        if (mode == Read::kShrinks) {
          *read = 0;
          return TRUE;
        }
        // Real reads pass through; at the real end of file one byte is invented, so the file seems
        // longer than its size.
        const BOOL ok = real(file, buffer, size, read, overlapped);
        if (ok && *read == 0) {
          static_cast<char*>(buffer)[0] = 'x';
          *read = 1;
        }
        return ok;
      });
  // Set before any hash runs, so the grow mode calls the real ReadFile.
  real = reads.original();

  const struct {
    Read mode;
    const char* bounded;
  } cases[] = {{Read::kFails, "No se pudo leer el archivo."},
               {Read::kGrows, "El tamaño cambió al leer."},
               {Read::kShrinks, "El tamaño cambió al leer."}};
  for (const auto& c : cases) {
    mode = c.mode;
    EXPECT_EQ(MessageOf([&] { (void)Sha256FileHex(archivo); }), c.bounded);
  }
  // The executable hash is checked only with a failing read.
  mode = Read::kFails;
  EXPECT_EQ(MessageOf([&] { (void)Sha256ExecutableHex(archivo); }), "No se pudo leer SHA-256.");
}

// Every CNG import is replaced by one that counts what it opens and releases and fails on demand,
// so each failure can be reached and every path shown to release what it took.
class CngFailures : public ::testing::Test {
 protected:
  // Static inline so the lambas with no captures can reach them. failing names the one function
  // that fails; the empty string matches none of them.
  static inline const char* failing = "";
  static inline int providersOpen = 0;
  static inline int hashesOpen = 0;
  static inline decltype(&BCryptOpenAlgorithmProvider) openProvider;
  static inline decltype(&BCryptCloseAlgorithmProvider) closeProvider;
  static inline decltype(&BCryptGetProperty) getProperty;
  static inline decltype(&BCryptCreateHash) createHash;
  static inline decltype(&BCryptDestroyHash) destroyHash;
  static inline decltype(&BCryptHashData) hashData;
  static inline decltype(&BCryptFinishHash) finishHash;

  static bool Fails(const char* function) { return std::strcmp(failing, function) == 0; }

  // The interception members are built with the fixture, before SetUp, so original() already gives
  // the real functions here. The counters restart for every test.
  void SetUp() override {
    failing = "";
    providersOpen = hashesOpen = 0;
    openProvider = open_.original();
    closeProvider = close_.original();
    getProperty = property_.original();
    createHash = create_.original();
    destroyHash = destroy_.original();
    hashData = data_.original();
    finishHash = finish_.original();
  }

  decltype(INTERCEPTA(BCryptOpenAlgorithmProvider, nullptr)) open_ = INTERCEPTA(
      BCryptOpenAlgorithmProvider,
      [](BCRYPT_ALG_HANDLE* handle, LPCWSTR id, LPCWSTR implementation, ULONG flags) -> NTSTATUS {
        if (Fails("BCryptOpenAlgorithmProvider")) return kStatusUnsuccessful;
        const NTSTATUS status = openProvider(handle, id, implementation, flags);
        // An NTSTATUS of zero or more is success; only successful opens are counted, so each close
        // brings the count back toward zero.
        if (status >= 0) ++providersOpen;
        return status;
      });
  decltype(INTERCEPTA(BCryptCloseAlgorithmProvider, nullptr)) close_ =
      INTERCEPTA(BCryptCloseAlgorithmProvider, [](BCRYPT_ALG_HANDLE handle, ULONG flags) {
        --providersOpen;
        return closeProvider(handle, flags);
      });
  decltype(INTERCEPTA(BCryptGetProperty, nullptr)) property_ =
      INTERCEPTA(BCryptGetProperty,
                 [](BCRYPT_HANDLE handle, LPCWSTR name, PUCHAR out, ULONG size, ULONG* written,
                    ULONG flags) -> NTSTATUS {
                   if (Fails("BCryptGetProperty")) return kStatusUnsuccessful;
                   return getProperty(handle, name, out, size, written, flags);
                 });
  decltype(INTERCEPTA(BCryptCreateHash, nullptr)) create_ =
      INTERCEPTA(BCryptCreateHash,
                 [](BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, PUCHAR object,
                    ULONG objectSize, PUCHAR secret, ULONG secretSize, ULONG flags) -> NTSTATUS {
                   if (Fails("BCryptCreateHash")) return kStatusUnsuccessful;
                   const NTSTATUS status =
                       createHash(algorithm, hash, object, objectSize, secret, secretSize, flags);
                   if (status >= 0) ++hashesOpen;
                   return status;
                 });
  decltype(INTERCEPTA(BCryptDestroyHash, nullptr)) destroy_ =
      INTERCEPTA(BCryptDestroyHash, [](BCRYPT_HASH_HANDLE hash) {
        --hashesOpen;
        return destroyHash(hash);
      });
  decltype(INTERCEPTA(BCryptHashData, nullptr)) data_ = INTERCEPTA(
      BCryptHashData, [](BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG size, ULONG flags) {
        if (Fails("BCryptHashData")) return kStatusUnsuccessful;
        return hashData(hash, input, size, flags);
      });
  decltype(INTERCEPTA(BCryptFinishHash, nullptr)) finish_ = INTERCEPTA(
      BCryptFinishHash, [](BCRYPT_HASH_HANDLE hash, PUCHAR out, ULONG size, ULONG flags) {
        if (Fails("BCryptFinishHash")) return kStatusUnsuccessful;
        return finishHash(hash, out, size, flags);
      });
};

TEST_F(CngFailures, EachFailureHasItsMessageAndReleasesEverything) {
  CarpetaTemporal carpeta;
  const std::wstring archivo = carpeta / L"programa.exe";
  EscribirArchivo(archivo, "MZ programa");
  const struct {
    const char* function;
    const char* executable;
  } cases[] = {
      {"BCryptOpenAlgorithmProvider", "No se pudo iniciar SHA-256."},
      {"BCryptGetProperty", "No se pudo preparar SHA-256."},
      {"BCryptCreateHash", "No se pudo crear SHA-256."},
      {"BCryptHashData", "No se pudo calcular SHA-256."},
      {"BCryptFinishHash", "No se pudo terminar SHA-256."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    failing = c.function;
    // Sha256Of and the bounded file hash share one CNG message, while the executable hash names
    // the step that failed.
    EXPECT_EQ(MessageOf([] { (void)Sha256Of("abc", 3); }), "Falló la operación criptográfica CNG.");
    EXPECT_EQ(MessageOf([&] { (void)Sha256FileHex(archivo); }),
              "Falló la operación criptográfica CNG.");
    EXPECT_EQ(MessageOf([&] { (void)Sha256ExecutableHex(archivo); }), c.executable);
    // Zero after every case shows that the failing path also released what its earlier successful
    // steps opened.
    EXPECT_EQ(providersOpen, 0);
    EXPECT_EQ(hashesOpen, 0);
  }
  failing = "";
  // With nothing failing, both file hashes agree up to letter case and nothing is left open.
  EXPECT_EQ(Sha256ExecutableHex(archivo), Upper(Sha256FileHex(archivo)));
  EXPECT_EQ(providersOpen, 0);
  EXPECT_EQ(hashesOpen, 0);
}

}  // namespace
}  // namespace tavelora
