#pragma once
// The PIN dialog: a pinentry program spoken to over its Assuan pipe. One program run per
// question; the PIN comes back in a wiped buffer and nothing of it is logged.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pinentry_process.hpp"
#include "tk/secret.hpp"
#include "tokend/wire.hpp"

namespace tokend_host {

enum class PinFailure {
  Canceled,   // the user cancelled (or the dialog timed out)
  Failed,     // the program could not be run or broke the protocol
  Abandoned,  // the connection that asked closed (or the request ran out of time) first
};

struct PinPrompt {
  std::string title = "Ovek";
  std::string description;
  std::string prompt = "PIN:";
  std::optional<std::string> error;  // shown above the field when asking again
};

// Who the dialog is for: the request that asked.
struct DialogContext {
  tokend::wire::Environment environment;  // the client's display and locale (empty: the host's own)
  int requester = -1;  // the asking connection: the dialog ends when it closes (-1: not watched)
  std::optional<std::chrono::steady_clock::time_point> deadline;  // the request's own limit

  // Whether the asking connection has closed (or shut down its side), or the time is up.
  bool abandoned() const;
};

// The dialog the host asks; tests may put another behind it.
class PinDialog {
 public:
  virtual ~PinDialog() = default;
  virtual std::expected<tk::SecretBytes, PinFailure> ask(const PinPrompt& prompt, const DialogContext& context) = 0;
};

// OVEK_PINENTRY when set (else the program follows each dialog's display, see
// dialog_program); the host's terminal for a terminal pinentry.
PinentrySettings default_pinentry_settings();

class Pinentry : public PinDialog {
 public:
  // The programs run by this process.
  explicit Pinentry(PinentrySettings settings);
  // The programs run by `processes` (the launcher outside the host's confinement).
  Pinentry(PinentrySettings settings, std::unique_ptr<PinentryProcesses> processes);
  // One dialog at a time: a second request waits for the first (or until its asker leaves).
  std::expected<tk::SecretBytes, PinFailure> ask(const PinPrompt& prompt, const DialogContext& context) override;

 private:
  PinentrySettings settings_;
  std::unique_ptr<PinentryProcesses> processes_;
  std::timed_mutex one_at_a_time_;
};

// Assuan's escaping of a text argument ("%", CR and LF as %XX).
std::string assuan_escape(const std::string& text);

}  // namespace tokend_host
