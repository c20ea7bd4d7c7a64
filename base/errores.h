#pragma once

#include <stdexcept>

namespace tavelora {

// Another installer run or a connected user blocks the operation, and nothing was changed.
// The entry point turns it into exit code 170.
class InstalacionOcupada10 : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tavelora
