/*
 * Tests DecodePackage, IsAllowedExtraName and LoadEmbeddedPackage by building packages with the
 * packer's writer functions, then checking either the decoded entries or the exact text of the
 * exception. GoodLayout builds one valid package with four fixed records and two extras and
 * records where each field starts. The damage cases can therefore change one field at a time on a
 * fresh copy. FixedPart and WithExtras build smaller packages around chosen extra names. The
 * EmbeddedPackage fixture loads the built installer as data and compares its resource with the
 * list of files it was packed from, and intercepted resource calls reach the failure paths.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/manejadores.h"
#include "base/sha256.h"
#include "base/text.h"
#include "herramientas/empaquetador/escritor.h"
#include "paquete/package.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/mensajes.h"
#include "pruebas/apoyo/procesos.h"

namespace tavelora {
namespace {

using pruebas::MessageOf;

using empaquetador::AnadirBytes;
using empaquetador::AnadirCabeceraExtras;
using empaquetador::AnadirNombreExtra;
using empaquetador::AnadirRegistro;
using empaquetador::AnadirRegistroCrudo;
using empaquetador::AnadirU32;
using empaquetador::Bytes;

// Each message is compared with the exception text character for character, so any change to the
// decoder's wording must be made here as well.
constexpr char kInvalid[] = "El paquete del instalador no es válido.";
constexpr char kCut[] = "Paquete cortado.";
constexpr char kSize[] = "Tamaño del paquete no válido.";
constexpr char kSha[] = "El SHA-256 del contenido no coincide: no se ha escrito ningún archivo.";
constexpr char kTrailing[] = "Sobran bytes en el paquete.";
constexpr char kCount[] = "Lista de extras del paquete no válida.";
constexpr char kNameLength[] = "Nombre de extra del paquete no válido.";
constexpr char kUtf8[] = "Texto UTF-8 no valido.";
constexpr char kNameRule[] = "Nombre de extra del paquete no admitido.";
constexpr char kRepeated[] = "Extra repetido en el paquete.";

// Copies each char of the string as one byte, with no text conversion.
Bytes B(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Decodes the whole buffer and returns what MessageOf collects from the call; the decoded result
// is thrown away.
std::string DecodeMessage(const Bytes& package) {
  return MessageOf([&] { (void)DecodePackage(package.data(), package.size()); });
}

// Writes little-endian, low byte first: 0x01020304 becomes 04 03 02 01. The four bytes must
// already exist, because nothing grows the buffer.
void PutU32(Bytes& package, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) package[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Reads back the order PutU32 writes: it starts at the highest byte and shifts each one left, so
// GetU32 after PutU32 returns the same value.
std::uint32_t GetU32(const Bytes& package, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | package[offset + i];
  return value;
}

// A sound package with two extras, and where each of its fields lies.
struct Layout {
  Bytes bytes;
  std::vector<std::size_t> records;  // raw size field of each record, fixed then extras
  std::size_t extras = 0;            // the extras tag
  std::vector<std::size_t> names;    // name length field of each extra
};

// The first record is 3007 bytes, so the package is not made only of tiny records.
const std::vector<std::string> kFixed = {"agente " + std::string(3000, 'a'), "servicio",
                                         "escritorio", "Léeme"};
const std::vector<std::string> kExtraNames = {"LICENCIAS-TERCEROS.txt",
                                              "codigo-mpl\\escritorio\\a.cpp"};
const std::vector<std::string> kExtraContents = {"avisos", "int main() {}"};

// Each offset is taken before its field is written, so it points at the field's first byte.
// records ends with six entries, four fixed then two extras, and each name offset comes just
// before its extra's record.
Layout GoodLayout() {
  Layout layout;
  Bytes& p = layout.bytes;
  AnadirBytes(p, empaquetador::kMagia);
  for (const std::string& content : kFixed) {
    layout.records.push_back(p.size());
    AnadirRegistro(p, B(content));
  }
  layout.extras = p.size();
  AnadirCabeceraExtras(p, 2);
  for (std::size_t i = 0; i < kExtraNames.size(); ++i) {
    layout.names.push_back(p.size());
    AnadirNombreExtra(p, kExtraNames[i]);
    layout.records.push_back(p.size());
    AnadirRegistro(p, B(kExtraContents[i]));
  }
  return layout;
}

// The four fixed records only, to which a test appends its own extras block.
Bytes FixedPart() {
  Bytes p;
  AnadirBytes(p, empaquetador::kMagia);
  for (const std::string& content : kFixed) AnadirRegistro(p, B(content));
  return p;
}

// Every extra holds "x", so only the names differ. An empty list still writes the header, with a
// count of 0.
Bytes WithExtras(const std::vector<std::string>& names) {
  Bytes p = FixedPart();
  AnadirCabeceraExtras(p, static_cast<std::uint32_t>(names.size()));
  for (const std::string& name : names) {
    AnadirNombreExtra(p, name);
    AnadirRegistro(p, B("x"));
  }
  return p;
}

// The first four names come from the decoder, because the fixed records carry no name in the
// package; the two extra names are read from the package.
TEST(DecodePackage, GivesTheFixedEntriesThenTheExtrasInOrder) {
  const Layout layout = GoodLayout();
  const PackageContents contents = DecodePackage(layout.bytes.data(), layout.bytes.size());
  const std::vector<std::wstring> names = {
      L"TaveloraAgente.exe", L"TaveloraNativoServicio.exe", L"TaveloraNativoEscritorio.exe",
      L"LEEME.txt",          L"LICENCIAS-TERCEROS.txt",     L"codigo-mpl\\escritorio\\a.cpp"};
  std::vector<std::string> expected = kFixed;
  expected.insert(expected.end(), kExtraContents.begin(), kExtraContents.end());
  ASSERT_EQ(contents.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(contents[i].name, names[i]);
    EXPECT_EQ(contents[i].bytes, B(expected[i]));
  }
}

// A package that ends right after the fourth record has no extras block and is still valid.
TEST(DecodePackage, EndsAfterTheFourthRecordWithoutExtras) {
  const Bytes p = FixedPart();
  EXPECT_EQ(DecodePackage(p.data(), p.size()).size(), 4u);
}

// One damaged field of a sound package at a time, each refused with its own message.
TEST(DecodePackage, RefusesEachDamageWithItsMessage) {
  // Layout used by the cases below. The magic is 8 bytes. A record has a u32 raw size, a u32
  // stored size at +4, a 32-byte digest at +8 and its stream at +40. The extras block is an 8-byte
  // tag followed by a u32 count at +8. Each extra is a u32 name length, the name bytes, then a
  // record.
  const Layout good = GoodLayout();
  const std::size_t firstRecord = good.records[0];
  const std::size_t lastRecord = good.records.back();
  const std::size_t secondName = good.names[1];
  // A cut inside either size field is reported as a cut. Once both sizes are read, a digest and
  // stream that do not fit in the rest is a size error. Changed content that still fits fails the
  // digest check.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    const char* message;
  } cases[] = {
      {"magic", [](Bytes& p) { p[3] ^= 1; }, kInvalid},
      {"only the magic, cut", [](Bytes& p) { p.resize(7); }, kInvalid},
      {"nothing after the magic", [](Bytes& p) { p.resize(8); }, kCut},
      {"cut inside a raw size", [&](Bytes& p) { p.resize(firstRecord + 3); }, kCut},
      {"cut inside a stored size", [&](Bytes& p) { p.resize(firstRecord + 7); }, kCut},
      {"cut inside a digest", [&](Bytes& p) { p.resize(firstRecord + 8 + 31); }, kSize},
      {"cut inside a stream", [&](Bytes& p) { p.resize(good.records[1] - 1); }, kSize},
      {"stored size past the end",
       [&](Bytes& p) { PutU32(p, firstRecord + 4, static_cast<std::uint32_t>(p.size())); }, kSize},
      {"raw size 0", [&](Bytes& p) { PutU32(p, firstRecord, 0); }, kSize},
      {"raw size above 64 MiB", [&](Bytes& p) { PutU32(p, firstRecord, 67108865); }, kSize},
      {"raw sizes adding up past 64 MiB",
       [&](Bytes& p) { PutU32(p, good.records[1], 67108864 - GetU32(p, firstRecord) + 1); }, kSize},
      // Exactly at the bound the size passes and the content, far shorter, does not match.
      {"raw sizes adding up to 64 MiB",
       [&](Bytes& p) { PutU32(p, good.records[1], 67108864 - GetU32(p, firstRecord)); }, kSha},
      {"one more raw byte", [&](Bytes& p) { PutU32(p, lastRecord, GetU32(p, lastRecord) + 1); },
       kSha},
      {"one digest byte", [&](Bytes& p) { p[good.records[2] + 8 + 17] ^= 0x40; }, kSha},
      {"one stream byte", [&](Bytes& p) { p[firstRecord + 40 + 5] ^= 0x01; }, kSha},
      {"stream shorter than its span",
       [&](Bytes& p) { PutU32(p, firstRecord + 4, GetU32(p, firstRecord + 4) - 1); }, kSha},
      {"extras tag", [&](Bytes& p) { p[good.extras + 7] = '1'; }, kTrailing},
      {"a byte after the last extra", [](Bytes& p) { p.push_back(0); }, kTrailing},
      {"extras count 0", [&](Bytes& p) { PutU32(p, good.extras + 8, 0); }, kCount},
      {"extras count 65", [&](Bytes& p) { PutU32(p, good.extras + 8, 65); }, kCount},
      {"extras count one too many", [&](Bytes& p) { PutU32(p, good.extras + 8, 3); }, kCut},
      {"name length 0", [&](Bytes& p) { PutU32(p, secondName, 0); }, kNameLength},
      {"name length 601", [&](Bytes& p) { PutU32(p, secondName, 601); }, kNameLength},
      {"name longer than the rest",
       [&](Bytes& p) { PutU32(p, secondName, static_cast<std::uint32_t>(p.size() - secondName)); },
       kNameLength},
      {"name not UTF-8", [&](Bytes& p) { p[secondName + 4 + 2] = 0xFF; }, kUtf8},
      {"name with a space", [&](Bytes& p) { p[secondName + 4 + 2] = ' '; }, kNameRule},
      {"name with a slash", [&](Bytes& p) { p[secondName + 4 + 10] = '/'; }, kNameRule},
      {"name with an accent",
       [&](Bytes& p) {
         // The next line overwrites two bytes in place, so the name length stays correct.
         const Bytes accented = B("\xC3\xA1");  // two bytes in place of "es"
         std::copy(accented.begin(), accented.end(), p.begin() + secondName + 4 + 11);
       },
       kNameRule},
      {"name repeated in other case",
       [&](Bytes& p) {
         // The length field becomes 22, the first name's length. The 27 bytes of the second name
         // are then replaced by 22 bytes that differ from the first name only in letter case, so
         // decoding reaches the duplicate check.
         PutU32(p, secondName, static_cast<std::uint32_t>(kExtraNames[0].size()));
         const Bytes name = B("licencias-terceros.TXT");
         p.erase(p.begin() + secondName + 4,
                 p.begin() + secondName + 4 + static_cast<std::ptrdiff_t>(kExtraNames[1].size()));
         p.insert(p.begin() + secondName + 4, name.begin(), name.end());
       },
       kRepeated},
  };
  // Each case damages a fresh copy, so no two damages add up.
  for (const Case& c : cases) {
    Bytes damaged = good.bytes;
    c.damage(damaged);
    EXPECT_EQ(DecodeMessage(damaged), c.message) << c.what;
  }
}

// A null pointer is refused whether its size is zero or real. One byte over 64 MiB is refused
// before any field is read.
TEST(DecodePackage, RefusesMissingOrOversizedData) {
  EXPECT_EQ(MessageOf([] { (void)DecodePackage(nullptr, 0); }), kInvalid);
  const Layout good = GoodLayout();
  EXPECT_EQ(MessageOf([&] { (void)DecodePackage(nullptr, good.bytes.size()); }), kInvalid);
  Bytes big = good.bytes;
  big.resize(67108865);
  EXPECT_EQ(DecodeMessage(big), kInvalid);
  // At exactly 64 MiB the size is accepted and the zeros after the records are what is wrong.
  big.resize(67108864);
  EXPECT_EQ(DecodeMessage(big), kTrailing);
}

TEST(DecodePackage, RefusesOneToElevenBytesAfterTheFourthRecord) {
  // Twelve bytes would be an 8-byte tag plus a 4-byte count. Every shorter tail is refused as
  // trailing bytes, even one that starts like a tag.
  for (std::size_t extra = 1; extra <= 11; ++extra) {
    Bytes p = FixedPart();
    // Even the start of a sound tag is not an extras block when it cannot hold a count.
    const std::string tail = std::string("EXTRA15\0\1\0\0", 11).substr(0, extra);
    AnadirBytes(p, tail);
    EXPECT_EQ(DecodeMessage(p), kTrailing) << extra;
  }
}

// 64 names plus the four fixed entries give 68. A count of 65 is refused in the damage cases.
TEST(DecodePackage, TakesUpTo64Extras) {
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) names.push_back("codigo-mpl\\f" + std::to_string(i) + ".txt");
  const Bytes p = WithExtras(names);
  EXPECT_EQ(DecodePackage(p.data(), p.size()).size(), 68u);
}

TEST(DecodePackage, ChecksNameLengthBeforeTheNameRule) {
  // 600 bytes pass the length test and then fail the rule (more than 200 units).
  const std::string longName = "codigo-mpl\\" + std::string(589, 'a');
  ASSERT_EQ(longName.size(), 600u);
  EXPECT_EQ(DecodeMessage(WithExtras({longName})), kNameRule);
  // At 601 bytes the length check fails first, so the name rule is never tried.
  EXPECT_EQ(DecodeMessage(WithExtras({longName + "a"})), kNameLength);
}

// Decoded names keep the case they were packed with, but the duplicate check ignores case.
TEST(DecodePackage, KeepsTheLetterCaseOfExtraNames) {
  const Bytes p = WithExtras({"licencias-TERCEROS.TXT", "CODIGO-MPL\\Uno\\Dos.TXT"});
  const PackageContents contents = DecodePackage(p.data(), p.size());
  ASSERT_EQ(contents.size(), 6u);
  EXPECT_EQ(contents[4].name, L"licencias-TERCEROS.TXT");
  EXPECT_EQ(contents[5].name, L"CODIGO-MPL\\Uno\\Dos.TXT");
  EXPECT_EQ(DecodeMessage(WithExtras({"codigo-mpl\\a.txt", "CODIGO-MPL\\A.TXT"})), kRepeated);
}

TEST(DecodePackage, RefusesExtrasWindowsWouldStoreAsOneFileOrAsADevice) {
  const std::vector<std::vector<std::string>> cases = {
      {"codigo-mpl\\a", "codigo-mpl\\a."},
      {"codigo-mpl\\a\\b", "codigo-mpl\\a.\\b"},
      {"codigo-mpl\\x", "codigo-mpl\\X.."},
      {"codigo-mpl\\CON"},
      {"codigo-mpl\\AUX"},
      {"codigo-mpl\\nul.txt"},
      {"codigo-mpl\\COM1.txt"},
  };
  // Each list is one package; the trace names the last name, which is the one that breaks the
  // rule.
  for (const auto& names : cases)
    EXPECT_EQ(DecodeMessage(WithExtras(names)), kNameRule) << names.back();
}

// One hand-made first record with a chosen raw size, digest and stream is followed by three good
// "1234" records and no extras. A raw size of 0 fails as a size error; a wrong inflated length or
// a stream that is not zlib fails as a digest mismatch.
TEST(DecodePackage, JudgesEachRecordByItsContent) {
  const Bytes four = B("1234");
  struct Case {
    const char* what;
    std::uint32_t rawSize;
    Sha256Digest digest;
    Bytes stream;
    const char* message;
  } cases[] = {
      // An empty stream is a sound zlib stream, but a record always holds something.
      {"raw size 0", 0, Sha256Of("", 0), empaquetador::ComprimirZlib({}), kSize},
      {"inflates to one byte more", 4, Sha256Of("1234", 4), empaquetador::ComprimirZlib(B("12345")),
       kSha},
      {"inflates to one byte fewer", 4, Sha256Of("1234", 4), empaquetador::ComprimirZlib(B("123")),
       kSha},
      {"not a zlib stream", 4, Sha256Of("1234", 4), four, kSha},
  };
  for (const Case& c : cases) {
    Bytes p;
    AnadirBytes(p, empaquetador::kMagia);
    AnadirRegistroCrudo(p, c.rawSize, c.digest, c.stream);
    for (int i = 0; i < 3; ++i) AnadirRegistro(p, four);
    EXPECT_EQ(DecodeMessage(p), c.message) << c.what;
  }
}

// Five bytes follow the zlib data inside the stored size. The decoder moves to the end of the
// whole stored span, so the next record is found where it was written and the extra bytes are
// ignored.
TEST(DecodePackage, ReadsTheNextFieldAfterTheWholeStoredSpan) {
  const Bytes content = B("contenido del agente");
  Bytes stream = empaquetador::ComprimirZlib(content);
  stream.insert(stream.end(), {'r', 'e', 's', 't', 'o'});
  Bytes p;
  AnadirBytes(p, empaquetador::kMagia);
  AnadirRegistroCrudo(p, static_cast<std::uint32_t>(content.size()),
                      Sha256Of(content.data(), content.size()), stream);
  for (const char* other : {"servicio", "escritorio", "leeme"}) AnadirRegistro(p, B(other));
  const PackageContents contents = DecodePackage(p.data(), p.size());
  ASSERT_EQ(contents.size(), 4u);
  EXPECT_EQ(contents[0].bytes, content);
  EXPECT_EQ(contents[3].bytes, B("leeme"));
}

// As the cases show, a name is allowed if it is the notices file in any case, or "codigo-mpl\" in
// any case followed by components split by single backslashes. No component may be empty, ".",
// "..", end in a dot, hold a space, slash, colon or non-ASCII letter, or be a device name (CON,
// AUX, PRN, NUL, COM0-9, LPT) with any extension. The whole name is at most 200 units: the 11-unit
// prefix plus 189 letters.
TEST(IsAllowedExtraName, AdmitsOnlyTheNoticesAndFilesUnderTheMplFolder) {
  const struct {
    std::wstring name;
    bool allowed;
  } cases[] = {
      {L"LICENCIAS-TERCEROS.txt", true},
      {L"licencias-terceros.TXT", true},
      {L"codigo-mpl\\a", true},
      {L"Codigo-MPL\\escritorio\\fuente\\ventana_1.cpp", true},
      {L"codigo-mpl\\.a\\b..c", true},
      {L"codigo-mpl\\" + std::wstring(189, L'a'), true},
      {L"codigo-mpl\\" + std::wstring(190, L'a'), false},
      {L"codigo-mpl\\", false},
      {L"codigo-mpl", false},
      {L"codigo-mpl\\\\a", false},
      {L"codigo-mpl\\..\\a", false},
      {L"codigo-mpl\\.\\a", false},
      {L"codigo-mpl\\...", false},
      {L"codigo-mpl\\a b", false},
      {L"codigo-mpl\\a/b", false},
      {L"codigo-mpl\\a:b", false},
      {L"codigo-mpl\\\u00e1", false},
      {L"codigo-mpl\\a\\", false},
      {L"\\codigo-mpl\\a", false},
      {L"codigo-mplx\\a", false},
      {L"otra\\codigo-mpl\\a", false},
      {L"LEEME.txt", false},
      {L"TaveloraAgente.exe", false},
      {L"LICENCIAS-TERCEROS.txt.exe", false},
      {L"", false},
      // Windows drops trailing dots and opens a device for a device name, with any extension.
      {L"codigo-mpl\\a.", false},
      {L"codigo-mpl\\a.\\b", false},
      {L"codigo-mpl\\X..", false},
      {L"LICENCIAS-TERCEROS.txt.", false},
      {L"codigo-mpl.\\a", false},
      {L"codigo-mpl\\CON", false},
      {L"codigo-mpl\\aux", false},
      {L"codigo-mpl\\Prn.h", false},
      {L"codigo-mpl\\nul.txt", false},
      {L"codigo-mpl\\COM1.txt", false},
      {L"codigo-mpl\\com0", false},
      {L"codigo-mpl\\LPT9.tar.gz", false},
      {L"codigo-mpl\\con\\a.txt", false},
      {L"codigo-mpl\\COM10.txt", true},
      {L"codigo-mpl\\COMx.txt", true},
      {L"codigo-mpl\\console.txt", true},
      {L"codigo-mpl\\nula", true},
      {L"codigo-mpl\\a.con", true},
      {L"codigo-mpl\\.nul", true},
  };
  // The trace converts the name to UTF-8 so gtest can print it.
  for (const auto& c : cases)
    EXPECT_EQ(IsAllowedExtraName(c.name), c.allowed) << Utf16ToUtf8(c.name);
}

// The installer built by this tree, loaded as data only, with the list of files it was packed
// from.
class EmbeddedPackage : public ::testing::Test {
 protected:
  // Loading as a data file and image resource maps the installer so its resources can be read
  // without running its code. The file list is in the sibling paquete folder.
  void SetUp() override {
    const std::wstring carpeta = pruebas::CarpetaDeLasPruebas();
    module_ = LoadLibraryExW((carpeta + L"\\TaveloraNativoInstalar.exe").c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << GetLastError();
    lista_ = carpeta + L"\\..\\paquete\\contenido.txt";
  }
  // module_ stays null when the ASSERT in SetUp failed, so it is freed only if it was loaded.
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }

  HMODULE module_ = nullptr;
  std::wstring lista_;
};

// The ASSERT_LT stops before indexing past the decoded entries, and the final count check catches
// entries the list does not name. Blank lines in the list are skipped.
TEST_F(EmbeddedPackage, DecodesIntoExactlyThePackedFiles) {
  const PackageContents contents = LoadEmbeddedPackage(module_);
  // One line per entry, in package order: name, a tab, the file it was packed from.
  std::istringstream lines(pruebas::LeerArchivo(lista_));
  std::string line;
  std::size_t i = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    ASSERT_LT(i, contents.size()) << line;
    EXPECT_EQ(contents[i].name, Utf8ToUtf16(line.substr(0, tab)));
    const std::string expected = pruebas::LeerArchivo(Utf8ToUtf16(line.substr(tab + 1)));
    EXPECT_TRUE(contents[i].bytes == B(expected)) << line;
    ++i;
  }
  EXPECT_EQ(i, contents.size());
  // The notices, the MPL folder's readme and licence text, then the helper's sources.
  ASSERT_GT(contents.size(), 7u);
  EXPECT_EQ(contents[4].name, L"LICENCIAS-TERCEROS.txt");
  EXPECT_EQ(contents[5].name, L"codigo-mpl\\LEEME.txt");
  EXPECT_EQ(contents[6].name, L"codigo-mpl\\MPL-2.0.txt");
  for (std::size_t e = 7; e < contents.size(); ++e)
    EXPECT_TRUE(contents[e].name.starts_with(L"codigo-mpl\\escritorio\\")) << e;
}

TEST_F(EmbeddedPackage, AResourceThatCannotBeReadIsAnInvalidPackage) {
  // The test program's own module is refused with the same message as a resource that cannot be
  // loaded or locked.
  EXPECT_EQ(MessageOf([] { (void)LoadEmbeddedPackage(GetModuleHandleW(nullptr)); }), kInvalid);
  {
    auto load = INTERCEPTA(LoadResource, [](HMODULE, HRSRC) -> HGLOBAL { return nullptr; });
    EXPECT_EQ(MessageOf([&] { (void)LoadEmbeddedPackage(module_); }), kInvalid);
  }
  {
    auto lock = INTERCEPTA(LockResource, [](HGLOBAL) -> LPVOID { return nullptr; });
    EXPECT_EQ(MessageOf([&] { (void)LoadEmbeddedPackage(module_); }), kInvalid);
  }
  // Each interception ended with its block, so the same module decodes again.
  EXPECT_NO_THROW((void)LoadEmbeddedPackage(module_));
}

}  // namespace
}  // namespace tavelora
