/*
 * Passes records to one process-wide logger, dropping them while none is set; the mutex is held
 * during the call, so a logger must not log itself.
 */
#include "shell/log.hpp"

#include <mutex>

namespace shell::log {
namespace {
std::mutex& logger_mutex() {
  static std::mutex m;
  return m;
}
Logger& logger() {
  static Logger l;
  return l;
}
}  // namespace

void set_logger(Logger l) {
  std::lock_guard lock(logger_mutex());
  logger() = std::move(l);
}

void write(Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(logger_mutex());
  if (logger()) logger()(Record{level, target, message});
}

}  // namespace shell::log
