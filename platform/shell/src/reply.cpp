// The one answer to a command request, and the shell's own texts for requests it refuses.
#include <atomic>

#include "shell/app.hpp"

namespace shell {

std::string unknown_command_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(message);
}
std::string state_not_managed_text(std::string_view command, std::string_view name) {
  return "state not managed for field `" + std::string(name) + "` on command `" +
         std::string(command) + "`. You must call `.manage()` before using this command";
}

// Copies of a Reply share one State, so its destructor runs when the last copy goes. If nobody has
// answered by then, the caller still gets an error rather than waiting forever.
struct Reply::State {
  Sink sink;
  std::atomic<bool> sent{false};
  ~State() {
    if (!sent.exchange(true) && sink) sink(false, Json(std::string(kReplyDropped)));
  }
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Reply::ok(Json value) const {
  // exchange returns the old value, so of several threads answering at once just one sees false
  // and calls the sink. Later answers are ignored.
  if (state_ && !state_->sent.exchange(true)) state_->sink(true, std::move(value));
}
void Reply::error(Json error) const {
  if (state_ && !state_->sent.exchange(true)) state_->sink(false, std::move(error));
}
// True from just before the sink is called, so the sink may still be running.
bool Reply::sent() const { return state_ && state_->sent; }

}  // namespace shell
