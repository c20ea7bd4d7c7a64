// A standard user's program that made a folder and keeps it open, as it could before an
// elevated run comes: it opens the folder with the rights to add, delete and change entries and
// to change its security (what its owner may), but not to move it, writes which item its handle
// leads to (Wine's file index of it, in decimal) to a file, and waits to be ended.
//   retener_carpeta <folder> <resultFile>
// Exit codes: 1 the folder cannot be opened, 2 bad arguments.

#include <windows.h>

#include <cstdint>
#include <fstream>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const HANDLE carpeta =
      CreateFileW(argv[1],
                  FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                      FILE_WRITE_ATTRIBUTES | READ_CONTROL | WRITE_DAC | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION informacion{};
  if (carpeta == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(carpeta, &informacion))
    return 1;
  const std::uint64_t indice =
      static_cast<std::uint64_t>(informacion.nFileIndexHigh) << 32 | informacion.nFileIndexLow;
  const std::wstring parcial = std::wstring(argv[2]) + L".parcial";
  std::ofstream(parcial.c_str(), std::ios::binary) << indice;
  if (!MoveFileExW(parcial.c_str(), argv[2], MOVEFILE_REPLACE_EXISTING)) return 1;
  Sleep(INFINITE);
  return 0;
}
