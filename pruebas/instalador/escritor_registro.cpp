// Appends lines to a log from a process of its own: escritor_registro <file> <letter> <count>.
#include <cstdlib>
#include <string>

#include "comun/install_log.h"
#include "pruebas/apoyo/anexado_atomico.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  tavelora::pruebas::AnexadoAtomico comoEnWindows;
  tavelora::InstallOptions options;
  options.logPath = argv[1];
  const std::string message(200, static_cast<char>(argv[2][0]));
  const int count = std::stoi(argv[3]);
  for (int i = 0; i < count; ++i) tavelora::AppendLogLine(options, message);
  return 0;
}
