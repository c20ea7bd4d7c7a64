#include "producto/servicio/servicio.h"

int wmain() {
  return tavelora::producto::RunService();
}
