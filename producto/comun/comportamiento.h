#pragma once
// Switches that make a program break its side of the contract on purpose, so that the
// installer's tests can see how it copes. They come from "comportamiento.json" beside the
// executable (an object whose members are switch names with true or false) and from
// "--comportamiento <name>" arguments. Without either the program behaves correctly.

#include <windows.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavelora::producto {

inline constexpr wchar_t kBehaviourFile[] = L"comportamiento.json";
inline constexpr wchar_t kBehaviourArgument[] = L"--comportamiento";

class Comportamiento {
 public:
  // `known` lists the switches the program understands; any other name is refused, so that a
  // misspelt switch in a test cannot pass for correct behaviour. Throws like Refresh.
  Comportamiento(std::wstring folder, std::set<std::string> known,
                 const std::vector<std::wstring>& arguments);

  // Reads the file again if it changed since the last read; returns whether it did. Throws
  // "comportamiento.json no valido." or "Comportamiento desconocido: " + name; the switches in
  // force stay as they were then.
  bool Refresh();

  [[nodiscard]] bool On(std::string_view name) const;

  // The arguments that were not "--comportamiento <name>" pairs, in their order.
  [[nodiscard]] const std::vector<std::wstring>& OtherArguments() const { return others_; }

 private:
  std::wstring path_;
  std::set<std::string> known_;
  std::set<std::string> fromArguments_;
  std::set<std::string> fromFile_;
  FILETIME fileTime_{};
  bool fileSeen_ = false;
  std::vector<std::wstring> others_;
};

}  // namespace tavelora::producto
