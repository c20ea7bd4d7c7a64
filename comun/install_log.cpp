#include "comun/install_log.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "archivos/file_operations.h"
#include "archivos/protected_folders.h"
#include "base/manejadores.h"
#include "base/path_rules.h"

namespace tavelora {

namespace {

constexpr wchar_t kKeptLogTail[] = L"-registro\\instalacion10.log";
// What one run keeps of the removed folder's log, and what the kept log may hold in all: every
// uninstall and every failed first install adds a run, so the oldest whole runs make room.
constexpr LONGLONG kKeptLogBytes = 4 << 20;
constexpr std::size_t kKeptLogLimit = 8 << 20;
// The line that opens each run's part of the kept log, after its time stamp and space.
constexpr std::string_view kKeptRunMark = "registro conservado de ";
constexpr std::size_t kStampWidth = 25;  // the time stamp and its space

// One open, one write, one close per line: concurrent writers (both threads of a run, other
// runs, the service) never interleave inside a line, and nothing is lost if the process dies.
// Returns the open's error, ERROR_SUCCESS once the line was handed to WriteFile.
DWORD AppendLine(const std::wstring& file, DWORD attributes, std::string_view message) {
  UniqueHandle handle(CreateFileW(file.c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                  FILE_FLAG_OPEN_REPARSE_POINT | attributes, nullptr));
  if (!handle) return GetLastError();
  std::string line = UtcTimestamp();
  line.reserve(line.size() + message.size() + 3);
  line += ' ';
  line += message;
  line += "\r\n";
  DWORD written = 0;
  // A failed or short write is not noticed: the log must never stop the run.
  (void)WriteFile(handle.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  return ERROR_SUCCESS;
}

constexpr std::string_view kLineEnd = "\r\n";

// The file's last `limit` bytes, from the first whole line when that cuts it; empty when it
// cannot be read. `cut` tells whether anything before them was left out.
std::vector<char> ReadLogTail(const std::wstring& file, LONGLONG limit, bool* cut = nullptr) {
  const UniqueHandle handle(CreateFileW(
      file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  LARGE_INTEGER size{};
  if (!handle || !GetFileSizeEx(handle.get(), &size)) return {};
  LARGE_INTEGER start{};
  start.QuadPart = size.QuadPart > limit ? size.QuadPart - limit : 0;
  if (cut != nullptr) *cut = start.QuadPart > 0;
  if (!SetFilePointerEx(handle.get(), start, nullptr, FILE_BEGIN)) return {};
  std::vector<char> bytes(static_cast<std::size_t>(size.QuadPart - start.QuadPart));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    DWORD read = 0;
    if (!ReadFile(handle.get(), bytes.data() + filled, static_cast<DWORD>(bytes.size() - filled),
                  &read, nullptr) ||
        read == 0)
      break;
    filled += read;
  }
  bytes.resize(filled);
  if (start.QuadPart > 0) {
    const auto end = std::search(bytes.begin(), bytes.end(), kLineEnd.begin(), kLineEnd.end());
    bytes.erase(bytes.begin(), end == bytes.end() ? bytes.end() : end + 2);
  }
  return bytes;
}

// Whether the line at `at` opens a run of the kept log.
bool OpensRun(const std::vector<char>& bytes, std::size_t at) {
  return bytes.size() - at >= kStampWidth + kKeptRunMark.size() &&
         bytes[at + kStampWidth - 1] == ' ' &&
         std::equal(kKeptRunMark.begin(), kKeptRunMark.end(), bytes.begin() + at + kStampWidth);
}

// The offsets of the lines that open runs, in order.
std::vector<std::size_t> RunStarts(const std::vector<char>& bytes) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < bytes.size();) {
    if (OpensRun(bytes, at)) starts.push_back(at);
    const auto end = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(),
                                 kLineEnd.begin(), kLineEnd.end());
    if (end == bytes.end()) break;
    at = static_cast<std::size_t>(end - bytes.begin()) + kLineEnd.size();
  }
  return starts;
}

// The newest whole runs that fit in `room` bytes (lines kept before runs were marked count as
// one run); when not even the newest fits, its newest whole lines.
std::vector<char> NewestRuns(const std::vector<char>& bytes, std::size_t room, bool cut) {
  std::vector<std::size_t> starts = RunStarts(bytes);
  // What comes before the first mark is a whole run only when the file was read from its start.
  if (!cut && (starts.empty() || starts.front() != 0)) starts.insert(starts.begin(), 0);
  for (const std::size_t start : starts)
    if (bytes.size() - start <= room)
      return std::vector<char>(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
  std::vector<char> lines(bytes.end() - static_cast<std::ptrdiff_t>(std::min(room, bytes.size())),
                          bytes.end());
  if (lines.size() < bytes.size()) {
    const auto end = std::search(lines.begin(), lines.end(), kLineEnd.begin(), kLineEnd.end());
    lines.erase(lines.begin(), end == lines.end() ? lines.end() : end + 2);
  }
  return lines;
}

bool WriteAll(HANDLE file, const std::vector<char>& bytes) {
  DWORD written = 0;
  return bytes.empty() ||
         (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
          written == bytes.size());
}

// Adds `run` to the kept log and drops its oldest whole runs so that it stays within
// kKeptLogLimit. The file is replaced whole (a new file beside it, then one move over it), so a
// forced end leaves the old log or the new one. When it cannot be replaced (a reader holds it
// without delete sharing), the run is appended as it is and the next keeping trims.
void AddToKeptLog(const std::wstring& kept, const std::vector<char>& run) {
  bool cut = false;
  const std::vector<char> old = ReadLogTail(kept, static_cast<LONGLONG>(kKeptLogLimit), &cut);
  std::vector<char> bytes =
      NewestRuns(old, run.size() < kKeptLogLimit ? kKeptLogLimit - run.size() : 0, cut);
  bytes.insert(bytes.end(), run.begin(), run.end());
  const std::wstring fresh = kept + L".nuevo";
  bool replaced = false;
  {
    UniqueHandle file(CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
    replaced = file && WriteAll(file.get(), bytes) && FlushFileBuffers(file.get());
  }
  replaced = replaced && MoveFileExW(fresh.c_str(), kept.c_str(),
                                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (replaced) return;
  (void)DeleteFileW(fresh.c_str());
  if (run.empty()) return;
  const UniqueHandle handle(CreateFileW(kept.c_str(), FILE_APPEND_DATA,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (handle) (void)WriteAll(handle.get(), run);
}

// Lines that reach the kept log without a removal (runs that find no install folder) make it
// grow too: past its limit it is trimmed before the line is added.
void TrimKeptLogIfOver(const std::wstring& kept) noexcept {
  try {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(kept.c_str(), GetFileExInfoStandard, &data)) return;
    const ULONGLONG size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (size > kKeptLogLimit) AddToKeptLog(kept, {});
  } catch (...) {
  }
}

}  // namespace

std::string UtcTimestamp() {
  SYSTEMTIME now{};
  GetSystemTime(&now);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  return text;
}

namespace {

// The run removed the folder that held the log, or left of it only what the next restart removes:
// a line written there would create the log again and keep the folder for good.
bool LogFolderGone(const std::wstring& log) {
  if (GetFileAttributesW(log.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const std::wstring folder = log.substr(0, log.rfind(L'\\'));
  return GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES ||
         OnlyWaitingForRestart(folder);
}

}  // namespace

void AppendLogLine(const InstallOptions& options, std::string_view message) {
  if (options.logPath.empty()) return;
  CheckNoRedirection(options.logPath);
  if ((options.keptLogPath.empty() || !LogFolderGone(options.logPath)) &&
      (AppendLine(options.logPath, 0, message) != ERROR_PATH_NOT_FOUND ||
       options.keptLogPath.empty()))
    return;
  CheckNoRedirection(options.keptLogPath);
  TrimKeptLogIfOver(options.keptLogPath);
  (void)AppendLine(options.keptLogPath, 0, message);
}

std::wstring KeptLogPath(const InstallerPaths& paths) {
  return paths.installFolder + kKeptLogTail;
}

void KeepLogOutside(const InstallOptions& options) noexcept {
  if (options.keptLogPath.empty() || options.logPath.empty()) return;
  try {
    const std::wstring& kept = options.keptLogPath;
    CreateProtectedFolder(kept.substr(0, kept.rfind(L'\\')), false);
    CheckNoRedirection(options.logPath);
    CheckNoRedirection(kept);
    const std::vector<char> tail = ReadLogTail(options.logPath, kKeptLogBytes);
    if (tail.empty()) return;
    // The line that opens this run's part, by which a later keeping drops the oldest runs whole.
    const std::string mark = UtcTimestamp() + " " + std::string(kKeptRunMark) +
                             "la carpeta de instalación, antes de quitarla:\r\n";
    std::vector<char> run(mark.begin(), mark.end());
    run.insert(run.end(), tail.begin(), tail.end());
    AddToKeptLog(kept, run);
  } catch (...) {
  }
}

void AppendServiceLogLine(const ServiceLocation& location, std::string_view message) {
  CheckNoRedirection(location.serviceFolder);
  AppendLine(location.serviceFolder + L"\\servicio.log", FILE_ATTRIBUTE_NORMAL, message);
}

}  // namespace tavelora
