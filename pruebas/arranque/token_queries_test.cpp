#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "arranque/session_launch.h"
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

// Whether this process's token has the privilege enabled now.
bool Activado(const wchar_t* privilegio) {
  LUID luid{};
  HANDLE token = nullptr;
  if (!LookupPrivilegeValueW(nullptr, privilegio, &luid) ||
      !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return false;
  PRIVILEGE_SET pedido{};
  pedido.PrivilegeCount = 1;
  pedido.Control = PRIVILEGE_SET_ALL_NECESSARY;
  pedido.Privilege[0].Luid = luid;
  BOOL activado = FALSE;
  const BOOL respondido = PrivilegeCheck(token, &pedido, &activado);
  CloseHandle(token);
  return respondido && activado;
}

void Poner(const wchar_t* privilegio, bool activado) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  TOKEN_PRIVILEGES privilegios{};
  privilegios.PrivilegeCount = 1;
  privilegios.Privileges[0].Attributes = activado ? SE_PRIVILEGE_ENABLED : 0;
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, privilegio, &privilegios.Privileges[0].Luid));
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &privilegios, 0, nullptr, nullptr));
  CloseHandle(token);
}

// The debug privilege opens every process whatever its security: it is on only around the calls
// that need it, and whoever had it on before keeps it on.
TEST(ScopedPrivileges, EnablesForItsLifeAndPutsBackWhatItFound) {
  Poner(SE_DEBUG_NAME, false);
  ASSERT_FALSE(Activado(SE_DEBUG_NAME));
  {
    const ScopedPrivileges depurar({SE_DEBUG_NAME, L"SeNoExistePrivilege"});
    EXPECT_TRUE(Activado(SE_DEBUG_NAME));
  }
  EXPECT_FALSE(Activado(SE_DEBUG_NAME));
  Poner(SE_DEBUG_NAME, true);
  { const ScopedPrivileges depurar({SE_DEBUG_NAME}); }
  EXPECT_TRUE(Activado(SE_DEBUG_NAME));
  Poner(SE_DEBUG_NAME, false);
}

TEST(ScopedPrivileges, TheSessionSnapshotLeavesNoPrivilegeOn) {
  for (const wchar_t* privilegio :
       {SE_DEBUG_NAME, SE_ASSIGNPRIMARYTOKEN_NAME, SE_INCREASE_QUOTA_NAME})
    Poner(privilegio, false);
  const SessionSnapshot sesiones = TakeSessionSnapshot(L"C:\\no-existe\\TaveloraAgente.exe");
  EXPECT_TRUE(sesiones.empty());
  for (const wchar_t* privilegio :
       {SE_DEBUG_NAME, SE_ASSIGNPRIMARYTOKEN_NAME, SE_INCREASE_QUOTA_NAME})
    EXPECT_FALSE(Activado(privilegio)) << std::string(privilegio, privilegio + wcslen(privilegio));
}

}  // namespace
}  // namespace tavelora
