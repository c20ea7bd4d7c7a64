#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "arranque/token_queries.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/mensajes.h"

namespace tavelora {
namespace {

using pruebas::MessageOf;

void ExpectEmpty(const ProcessTokenInfo& info, const char* caso) {
  EXPECT_FALSE(info.integrityKnown) << caso;
  EXPECT_FALSE(info.elevated) << caso;
  EXPECT_EQ(info.integrityRid, 0u) << caso;
  EXPECT_EQ(info.userSid, L"") << caso;
}

TEST(TokenQueries, ReadTheInstallersOwnToken) {
  // Under Wine every process is elevated, at high integrity, as S-1-5-21-0-0-0-1000.
  EXPECT_TRUE(IsProcessElevated(GetCurrentProcessId()));
  const ProcessTokenInfo info = ReadProcessTokenInfo(GetCurrentProcessId());
  EXPECT_TRUE(info.elevated);
  EXPECT_TRUE(info.integrityKnown);
  EXPECT_EQ(info.integrityRid, 0x3000u);
  EXPECT_EQ(info.userSid, L"S-1-5-21-0-0-0-1000");
}

TEST(TokenQueries, AnswerEmptyWhenTheProcessOrItsTokenCannotBeOpened) {
  // No process has this id (ids are multiples of four).
  EXPECT_FALSE(IsProcessElevated(0xFFFFFFF1u));
  ExpectEmpty(ReadProcessTokenInfo(0xFFFFFFF1u), "no existe");
  {
    auto abrir = INTERCEPTA(OpenProcess, [](DWORD, BOOL, DWORD) -> HANDLE {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    });
    EXPECT_FALSE(IsProcessElevated(GetCurrentProcessId()));
    ExpectEmpty(ReadProcessTokenInfo(GetCurrentProcessId()), "OpenProcess");
  }
  {
    auto token = INTERCEPTA(OpenProcessToken, [](HANDLE, DWORD, PHANDLE) -> BOOL {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    });
    EXPECT_FALSE(IsProcessElevated(GetCurrentProcessId()));
    ExpectEmpty(ReadProcessTokenInfo(GetCurrentProcessId()), "OpenProcessToken");
  }
}

// GetTokenInformation answering the way a test wants for each class.
struct Token {
  static inline bool falla[64] = {};
  static inline DWORD tamanoUsuario = 0;  // 0: the real one
  static inline bool sidInvalido = false;
  static inline decltype(&GetTokenInformation) original = nullptr;

  Token() {
    for (bool& f : falla) f = false;
    tamanoUsuario = 0;
    sidInvalido = false;
    original = parche.original();
  }

  static BOOL WINAPI Leer(HANDLE token, TOKEN_INFORMATION_CLASS clase, LPVOID datos, DWORD largo,
                          PDWORD devuelto) {
    if (falla[clase]) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (clase == TokenUser && tamanoUsuario != 0) {
      *devuelto = tamanoUsuario;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      if (largo < tamanoUsuario) return FALSE;
    }
    const BOOL hecho = original(token, clase, datos, largo, devuelto);
    if (hecho && clase == TokenUser && sidInvalido)
      static_cast<BYTE*>(static_cast<TOKEN_USER*>(datos)->User.Sid)[0] = 9;  // bad revision
    return hecho;
  }

  pruebas::Intercepta<decltype(GetTokenInformation)> parche{"GetTokenInformation", &Leer};
};

TEST(TokenQueries, KeepWhatWasReadBeforeAFailure) {
  const DWORD yo = GetCurrentProcessId();
  {
    Token token;
    Token::falla[TokenElevation] = true;
    EXPECT_FALSE(IsProcessElevated(yo));
    ExpectEmpty(ReadProcessTokenInfo(yo), "TokenElevation");
  }
  for (DWORD tamano : {65537u, 1u << 20}) {
    Token token;
    Token::tamanoUsuario = tamano;
    const ProcessTokenInfo info = ReadProcessTokenInfo(yo);
    EXPECT_TRUE(info.elevated);
    EXPECT_EQ(info.userSid, L"");
    EXPECT_FALSE(info.integrityKnown);
    EXPECT_EQ(info.integrityRid, 0u);
  }
  {
    Token token;
    Token::falla[TokenUser] = true;
    const ProcessTokenInfo info = ReadProcessTokenInfo(yo);
    EXPECT_TRUE(info.elevated);
    EXPECT_EQ(info.userSid, L"");
    EXPECT_FALSE(info.integrityKnown);
  }
  {
    Token token;
    Token::sidInvalido = true;  // SidText throws inside, and the answer stays
    const ProcessTokenInfo info = ReadProcessTokenInfo(yo);
    EXPECT_TRUE(info.elevated);
    EXPECT_EQ(info.userSid, L"");
    EXPECT_FALSE(info.integrityKnown);
  }
  {
    Token token;
    Token::falla[TokenIntegrityLevel] = true;
    const ProcessTokenInfo info = ReadProcessTokenInfo(yo);
    EXPECT_TRUE(info.elevated);
    EXPECT_EQ(info.userSid, L"S-1-5-21-0-0-0-1000");
    EXPECT_FALSE(info.integrityKnown);
    EXPECT_EQ(info.integrityRid, 0u);
  }
}

TEST(SidText, GivesTheStringFormOrItsMessages) {
  PSID administradores = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32-544", &administradores));
  EXPECT_EQ(SidText(administradores), L"S-1-5-32-544");

  EXPECT_EQ(MessageOf([] { (void)SidText(nullptr); }), "SID no valido.");
  BYTE invalido[16] = {9, 1};
  EXPECT_EQ(MessageOf([&] { (void)SidText(invalido); }), "SID no valido.");
  {
    auto convertir = INTERCEPTA(ConvertSidToStringSidW, [](PSID, LPWSTR*) -> BOOL {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    });
    EXPECT_EQ(MessageOf([&] { (void)SidText(administradores); }), "No se pudo leer el SID.");
  }
  LocalFree(administradores);
}

TEST(EnablePrivilege, EnablesTheNamedPrivilegeAndIgnoresFailures) {
  static std::vector<TOKEN_PRIVILEGES> pedidos;
  pedidos.clear();
  auto ajustar = INTERCEPTA(
      AdjustTokenPrivileges,
      [](HANDLE, BOOL, PTOKEN_PRIVILEGES nuevo, DWORD, PTOKEN_PRIVILEGES, PDWORD) -> BOOL {
        pedidos.push_back(*nuevo);
        SetLastError(ERROR_NOT_ALL_ASSIGNED);
        return TRUE;
      });
  LUID apagar{};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &apagar));
  EnablePrivilege(L"SeShutdownPrivilege");
  ASSERT_EQ(pedidos.size(), 1u);
  EXPECT_EQ(pedidos[0].PrivilegeCount, 1u);
  EXPECT_EQ(pedidos[0].Privileges[0].Luid.LowPart, apagar.LowPart);
  EXPECT_EQ(pedidos[0].Privileges[0].Luid.HighPart, apagar.HighPart);
  EXPECT_EQ(pedidos[0].Privileges[0].Attributes, static_cast<DWORD>(SE_PRIVILEGE_ENABLED));

  EnablePrivilege(L"SeNoExistePrivilege");
  EXPECT_EQ(pedidos.size(), 1u);
  auto token = INTERCEPTA(OpenProcessToken, [](HANDLE, DWORD, PHANDLE) -> BOOL {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  });
  EnablePrivilege(L"SeShutdownPrivilege");
  EXPECT_EQ(pedidos.size(), 1u);
}

}  // namespace
}  // namespace tavelora
