/*
 * Derives the maintenance lock's name from a path by hashing it, so the same path always gives the
 * same fixed-length name.
 */
#include "producto/comun/huella.h"

#include "base/path_rules.h"
#include "base/sha256.h"
#include "base/text.h"

namespace tavelora::producto {

namespace {

constexpr wchar_t kLockPrefix[] = L"Global\\TaveloraNativo-mantenimiento10-";
constexpr std::size_t kLockHexChars = 24;

}  // namespace

std::wstring MaintenanceLockNameFor(const std::wstring& agentCopy) {
  std::string utf8 = Utf16ToUtf8(NormalizeLocalPath(agentCopy));
  // Only ASCII letters are lowered, so paths that differ in the case of other letters give
  // different names.
  for (char& c : utf8)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string hex = HexLower(Sha256Of(utf8.data(), utf8.size())).substr(0, kLockHexChars);
  return kLockPrefix + std::wstring(hex.begin(), hex.end());
}

}  // namespace tavelora::producto
