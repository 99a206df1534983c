#pragma once
// The PIN dialog: a pinentry program spoken to over its Assuan pipe. One program run per
// question; the PIN comes back in a wiped buffer and nothing of it is logged.

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "tk/secret.hpp"

namespace tokend_host {

enum class PinFailure {
  Canceled,  // the user cancelled (or the dialog timed out)
  Failed,    // the program could not be run or broke the protocol
};

struct PinPrompt {
  std::string title = "Ovek";
  std::string description;
  std::string prompt = "PIN:";
  std::optional<std::string> error;  // shown above the field when asking again
};

// The dialog the host asks; tests may put another behind it.
class PinDialog {
 public:
  virtual ~PinDialog() = default;
  virtual std::expected<tk::SecretBytes, PinFailure> ask(const PinPrompt& prompt) = 0;
};

struct PinentrySettings {
  std::filesystem::path program;
  std::optional<std::string> ttyname;  // for a terminal pinentry
  std::chrono::milliseconds answer_timeout{std::chrono::minutes(5)};
};

// OVEK_PINENTRY when set; else pinentry-gnome3 on a desktop session (DISPLAY or
// WAYLAND_DISPLAY), pinentry-curses on the host's terminal otherwise.
PinentrySettings default_pinentry_settings();

class Pinentry : public PinDialog {
 public:
  explicit Pinentry(PinentrySettings settings) : settings_(std::move(settings)) {}
  // One dialog at a time: a second request waits for the first.
  std::expected<tk::SecretBytes, PinFailure> ask(const PinPrompt& prompt) override;

 private:
  PinentrySettings settings_;
  std::mutex one_at_a_time_;
};

// Assuan's escaping of a text argument ("%", CR and LF as %XX).
std::string assuan_escape(const std::string& text);

}  // namespace tokend_host
