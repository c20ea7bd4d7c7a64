#pragma once
// How a test tells a stand-in to fail one of its calls: an environment variable of the process
// (so that a test executable and the programs it starts are told apart from everything else in
// the prefix) holding "operation=code[@n]" entries separated by ";". The code (decimal or 0x
// hexadecimal) is an HRESULT or a Windows error, as the operation answers; "@n" fails only the
// n-th call counted from when the variable last changed, without it every call fails.

#include <cstdint>
#include <string_view>

namespace tavelora::sustitutos {

// The code the call must fail with, or 0 when it goes on.
[[nodiscard]] std::uint32_t FalloPedido(const wchar_t* variable, std::string_view operacion);

}  // namespace tavelora::sustitutos
