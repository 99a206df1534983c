#pragma once
// A logging facade: records carry a level and a target (the module path). Nothing is
// written anywhere until a program installs a logger.

#include <functional>
#include <string_view>

namespace shell::log {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

using Logger = std::function<void(const Record&)>;

// Installs (or, with nullptr, removes) the process's logger.
void set_logger(Logger logger);
void write(Level level, std::string_view target, std::string_view message);
inline void warn(std::string_view target, std::string_view message) {
  write(Level::Warn, target, message);
}
inline void error(std::string_view target, std::string_view message) {
  write(Level::Error, target, message);
}

}  // namespace shell::log
