#include "arranque/token_queries.h"

#include <windows.h>
#include <sddl.h>

#include <stdexcept>
#include <vector>

#include "base/manejadores.h"

namespace tavelora {

namespace {

// Larger answers than this are not believed.
constexpr DWORD kTokenInformationLimit = 65536;

// Reads a variable-sized token information class into pointer-aligned storage; empty when the
// size is unknown, zero, over the bound, or the read fails.
std::vector<std::uint64_t> ReadVariableInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0 || size > kTokenInformationLimit) return {};
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (!GetTokenInformation(token, kind, buffer.data(), size, &size)) return {};
  return buffer;
}

UniqueHandle OpenQueryToken(std::uint32_t processId) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  UniqueHandle token;
  if (process && !OpenProcessToken(process.get(), TOKEN_QUERY, token.put())) token.reset();
  return token;
}

}  // namespace

bool IsProcessElevated(std::uint32_t processId) noexcept {
  const UniqueHandle token = OpenQueryToken(processId);
  if (!token) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated != 0;
}

void EnablePrivilege(const std::wstring& name) noexcept {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put()))
    return;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, name.c_str(), &privileges.Privileges[0].Luid)) return;
  AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr);
}

ScopedPrivileges::ScopedPrivileges(std::initializer_list<const wchar_t*> names) noexcept {
  try {
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token_.put()))
      return;
    const DWORD bytes =
        static_cast<DWORD>(sizeof(TOKEN_PRIVILEGES) + names.size() * sizeof(LUID_AND_ATTRIBUTES));
    std::vector<std::uint64_t> wanted(bytes / sizeof(std::uint64_t) + 1);
    auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(wanted.data());
    for (const wchar_t* name : names) {
      LUID_AND_ATTRIBUTES& entry = privileges->Privileges[privileges->PrivilegeCount];
      if (!LookupPrivilegeValueW(nullptr, name, &entry.Luid)) continue;
      entry.Attributes = SE_PRIVILEGE_ENABLED;
      ++privileges->PrivilegeCount;
    }
    if (privileges->PrivilegeCount == 0) return;
    previous_.assign(wanted.size(), 0);
    DWORD previousBytes = 0;
    if (!AdjustTokenPrivileges(token_.get(), FALSE, privileges,
                               static_cast<DWORD>(previous_.size() * sizeof(std::uint64_t)),
                               reinterpret_cast<TOKEN_PRIVILEGES*>(previous_.data()),
                               &previousBytes))
      previous_.clear();
  } catch (...) {
    previous_.clear();
  }
}

ScopedPrivileges::~ScopedPrivileges() {
  if (!token_ || previous_.empty()) return;
  auto* previous = reinterpret_cast<TOKEN_PRIVILEGES*>(previous_.data());
  if (previous->PrivilegeCount > 0)
    AdjustTokenPrivileges(token_.get(), FALSE, previous, 0, nullptr, nullptr);
}

ProcessTokenInfo ReadProcessTokenInfo(std::uint32_t processId) noexcept {
  const UniqueHandle token = OpenQueryToken(processId);
  if (!token) return {};
  return ReadTokenInfo(token.get());
}

ProcessTokenInfo ReadTokenInfo(void* token) noexcept {
  ProcessTokenInfo info;
  try {
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size))
      return info;
    info.elevated = elevation.TokenIsElevated != 0;

    const std::vector<std::uint64_t> user = ReadVariableInformation(token, TokenUser);
    if (user.empty()) return info;
    info.userSid = SidText(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);

    const std::vector<std::uint64_t> label = ReadVariableInformation(token, TokenIntegrityLevel);
    if (label.empty()) return info;
    const PSID sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid;
    if (sid != nullptr && IsValidSid(sid) && *GetSidSubAuthorityCount(sid) >= 1) {
      info.integrityRid = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1u);
      info.integrityKnown = true;
    }
  } catch (...) {
    // Whatever was read before the failure is the answer.
  }
  return info;
}

std::wstring SidText(void* sid) {
  if (sid == nullptr || !IsValidSid(sid)) throw std::runtime_error("SID no valido.");
  UniqueLocal<wchar_t*> text;
  if (!ConvertSidToStringSidW(sid, text.put())) throw std::runtime_error("No se pudo leer el SID.");
  return text.get();
}

}  // namespace tavelora
