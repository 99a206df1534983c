#include "commands.hpp"

#include "state.hpp"

namespace tarnveil_desktop_lib::commands {

namespace {
void pin_attempts(shell::App& app, const shell::Invoke& invoke) {
  auto handle = app.state<CardHandle>();
  if (!handle) {
    invoke.reply.error(shell::Json(shell::state_not_managed_text(invoke.command, "handle")));
    return;
  }
  std::lock_guard lock(handle->mutex);
  auto remaining = handle->card->pin_attempts();
  if (!remaining) {
    invoke.reply.error(shell::Json{{"code", "internal"}, {"message", "the card state is unavailable"}});
    return;
  }
  invoke.reply.ok(shell::Json{{"remaining", *remaining}, {"max", 3}, {"blocked", *remaining == 0}});
}
}  // namespace

bool dispatch(shell::App& app, shell::Invoke& invoke) {
  if (invoke.command == "pin_attempts") {
    pin_attempts(app, invoke);
    return true;
  }
  return false;
}

}  // namespace tarnveil_desktop_lib::commands
