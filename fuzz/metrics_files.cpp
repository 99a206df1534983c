// The metrics files the program reads on any bytes: the settings file "metrics.json" (as text
// and through the store that opens it) and one outbox record. Accepted settings write back
// to text that reads as the same settings, and the store holds what the reader accepts (the
// defaults otherwise); an accepted record is a JSON object of exactly its three members that
// reads the same again when written back.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "checks.hpp"
#include "tarnveil_metrics/outbox.hpp"
#include "tarnveil_metrics/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace m = tarnveil_desktop_lib::metrics;
using fuzz::check;

const fs::path& data_folder() {
  static const fs::path folder = [] {
    std::string name = (fs::temp_directory_path() / "ovek-fuzz-metrics-XXXXXX").string();
    if (!mkdtemp(name.data())) __builtin_trap();
    std::atexit([] { std::error_code ec; fs::remove_all(data_folder(), ec); });
    return fs::path(name);
  }();
  return folder;
}

// Nesting deeper than the JSON reader's own limit is left out of the comparison.
bool deep(std::string_view text) {
  int depth = 0;
  for (char c : text) {
    if (c == '[' || c == '{') {
      if (++depth > 200) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto reference = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);

  auto settings = m::store::parse_settings(text);
  if (settings) {
    check(deep(text) || (!reference.is_discarded() && reference.is_object()));
    const std::string again = m::store::serialize(*settings);
    check(m::store::parse_settings(again) == settings);
    // Compact: what the JSON writer itself makes of it, in member order.
    const auto written = nlohmann::ordered_json::parse(again, nullptr, false);
    check(written.is_object() && written.size() == 4 &&
          written.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) == again);
    check(!settings->install_id || reference.at("installId") == *settings->install_id);
  }

  // The same bytes as the file: the store holds what the reader accepts.
  const fs::path file = data_folder() / "metrics.json";
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) __builtin_trap();
  close(fd);
  const auto store = m::store::MetricsStore::open(data_folder(), true, false);
  check(store.settings() == settings.value_or(m::store::Settings{}));
  check(store.consent().enabled == store.settings().enabled);

  if (auto record = m::outbox::parse_record(text)) {
    check(!reference.is_discarded() && reference.is_object() && reference.size() == 3);
    const auto& [event, time] = *record;
    const auto* auth = std::get_if<m::events::BrowserAuthentication>(&event);
    check(auth != nullptr && reference.at("timestamp") == time);
    const nlohmann::json again = {{"event", "browser_authentication"},
                                  {"outcome", std::string(m::events::text(auth->outcome))},
                                  {"timestamp", time}};
    check(m::outbox::parse_record(again.dump()) == record);
    check(reference.at("outcome") == again.at("outcome"));
  }
  return 0;
}
