#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "pruebas/apoyo/procesos.h"
#include "pruebas/apoyo/version.h"

namespace tavelora {
namespace {

std::wstring InstallerPath() {
  return pruebas::CarpetaDeLasPruebas() + L"\\TaveloraNativoInstalar.exe";
}

class InstallerResources : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryExW(InstallerPath().c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  std::string Resource(LPCWSTR type, LPCWSTR name) {
    HRSRC found = FindResourceW(module_, name, type);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    return std::string(static_cast<const char*>(LockResource(loaded)),
                       SizeofResource(module_, found));
  }
  HMODULE module_ = nullptr;
};

TEST_F(InstallerResources, ManifestRequiresAdministratorAndDeclaresTheSystems) {
  const std::string manifest = Resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
  for (const char* expected :
       {"name=\"TaveloraNativo.Agente\" version=\"0.19.67.0\" processorArchitecture=\"amd64\"",
        "level=\"requireAdministrator\" uiAccess=\"false\"",
        "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
        "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
        ">true</dpiAware>", ">PerMonitorV2, PerMonitor</dpiAwareness>"})
    EXPECT_NE(manifest.find(expected), std::string::npos) << expected;
}

// The event viewer formats an event of the installer's source from this table: each of its four
// IDs is the event's one string, looked up as the viewer does (language 0, which ends at US
// English whatever the system's language) or in US English; other IDs are unknown.
TEST_F(InstallerResources, EventMessagesAreTheTextTheEventCarries) {
  const wchar_t* texto = L"Tavelora 0.19.67.0: empieza la instalaci\u00f3n.";
  for (DWORD id = 0; id <= 5; ++id) {
    for (DWORD idioma : {0ul, 0x0409ul}) {
      wchar_t salida[256] = {};
      const DWORD_PTR argumentos[] = {reinterpret_cast<DWORD_PTR>(texto)};
      const DWORD largo = FormatMessageW(
          FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module_, id, idioma, salida,
          256, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(argumentos)));
      if (id >= 1 && id <= 4)
        EXPECT_EQ(std::wstring(salida, largo), std::wstring(texto) + L"\r\n")
            << id << " " << idioma;
      else
        EXPECT_EQ(largo, 0u) << id;
    }
  }
}

TEST_F(InstallerResources, IconGroupHasNineSizesFrom16To256) {
#pragma pack(push, 2)
  struct GroupEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bits;
    DWORD bytes;
    WORD id;
  };
#pragma pack(pop)
  const std::string group = Resource(RT_GROUP_ICON, MAKEINTRESOURCEW(101));
  ASSERT_GE(group.size(), 6u);
  const WORD count = *reinterpret_cast<const WORD*>(group.data() + 4);
  ASSERT_EQ(group.size(), 6u + count * sizeof(GroupEntry));
  std::set<int> sizes;
  for (WORD i = 0; i < count; ++i) {
    const auto* entry = reinterpret_cast<const GroupEntry*>(group.data() + 6) + i;
    sizes.insert(entry->width == 0 ? 256 : entry->width);
    EXPECT_EQ(entry->width, entry->height);
    EXPECT_EQ(entry->bits, 32);
  }
  EXPECT_EQ(sizes, (std::set<int>{16, 20, 24, 32, 40, 48, 64, 128, 256}));
}

TEST(InstallerVersion, FileAndProductVersionAndStrings) {
  const pruebas::VersionDeArchivo version = pruebas::LeerVersion(InstallerPath());
  ASSERT_TRUE(version.leida);
  EXPECT_EQ(version.archivoMS, MAKELONG(19, 0));
  EXPECT_EQ(version.archivoLS, MAKELONG(0, 67));
  EXPECT_EQ(version.productoMS, MAKELONG(19, 0));
  EXPECT_EQ(version.productoLS, MAKELONG(0, 67));
  EXPECT_EQ(version.textos, (std::map<std::wstring, std::wstring>{
                                {L"CompanyName", L"Tavelora"},
                                {L"FileDescription", L"Tavelora"},
                                {L"ProductName", L"Tavelora"},
                                {L"InternalName", L"TaveloraNativoInstalar"},
                                {L"OriginalFilename", L"TaveloraNativoInstalar.exe"},
                                {L"FileVersion", L"0.19.67.0"},
                                {L"ProductVersion", L"0.19.67.0"},
                            }));
}

}  // namespace
}  // namespace tavelora
