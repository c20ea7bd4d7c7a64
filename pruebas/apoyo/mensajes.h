#pragma once

#include <stdexcept>
#include <string>

namespace tavelora::pruebas {

// The message a call fails with, or "(no exception)": lets a table of cases compare messages.
template <typename Call>
std::string MessageOf(Call call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

}  // namespace tavelora::pruebas
