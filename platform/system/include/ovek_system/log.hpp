#pragma once
// A logging facade: records carry a level, a target (the module path that produced them) and
// a message. Nothing is written unless the program installs a sink.

#include <functional>
#include <string_view>

namespace ovek_system::log {

enum class Level { Error, Warn, Info, Debug };

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Installs `sink` for the whole process (nullptr removes it). Sinks may be called from any
// thread, so they must be thread-safe.
void set_sink(Sink sink);

void write(Level level, std::string_view target, std::string_view message);
inline void warn(std::string_view target, std::string_view message) {
  write(Level::Warn, target, message);
}

}  // namespace ovek_system::log
