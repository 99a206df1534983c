/*
 * Logs the problems the card library finds in its settings; threads calling together wait for the
 * first to finish.
 */
#include "card_settings.hpp"

#include <mutex>

#include "dnie_core/settings_check.hpp"
#include "shell/log.hpp"

namespace tarnveil_desktop_lib::card_settings {

void report_problems() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto& problem : dnie_core::settings::problems()) shell::log::warn(kLogTarget, problem);
  });
}

}  // namespace tarnveil_desktop_lib::card_settings
