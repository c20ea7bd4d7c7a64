#pragma once
// How the engine and every operation it calls report progress: one UTF-8 line at a time. A sink
// may be empty; nothing is sent then.

#include <functional>
#include <string>
#include <utility>

namespace tavelora {

using ProgressSink = std::function<void(const std::string& line)>;

// Sends a line when the sink holds a callable.
inline void Report(const ProgressSink& sink, const std::string& line) {
  if (sink) sink(line);
}

}  // namespace tavelora
