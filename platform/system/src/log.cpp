#include "ovek_system/log.hpp"

#include <memory>
#include <mutex>

namespace ovek_system::log {
namespace {

std::mutex sink_mutex;
std::shared_ptr<const Sink> installed;

}  // namespace

void set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex);
  installed = std::move(next);
}

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = installed;
  }
  if (sink) (*sink)(level, target, message);
}

}  // namespace ovek_system::log
