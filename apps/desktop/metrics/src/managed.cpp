/*
 * Answers two questions about the machine: whether the administrator has switched metrics off, and
 * which OS major version events carry.
 */
#include "tarnveil_metrics/managed.hpp"

#include <algorithm>

#include "ovek/utf8.hpp"

namespace tarnveil_desktop_lib::metrics::managed {

bool managed_disabled(const std::filesystem::path& policy_file) {
  // No value from the lookup counts as not disabled.
  return ovek_system::managed_preference::app_boolean_value("com.velmora.tarnveil",
                                                            "MetricsDisabled", policy_file)
      .value_or(false);
}

std::optional<std::string> major_version(std::string_view version_text) {
  const std::string decoded = ovek::utf8::lossy(version_text);
  std::string_view text = ovek::utf8::trim(decoded);
  // Without a dot, find returns npos and the whole text stays: "24.04" gives "24", "12" stays
  // "12", ".5" gives none.
  text = text.substr(0, text.find('.'));
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::string(text);
}

std::optional<std::string> os_major_version(const std::filesystem::path& os_release) {
  auto id = ovek_system::os_release::version_id(os_release);
  if (!id) return std::nullopt;
  return major_version(*id);
}

}  // namespace tarnveil_desktop_lib::metrics::managed
