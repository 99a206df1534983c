/*
 * Routes a command request from the page to the code that carries it out and sends the reply.
 * dispatch matches the name, fetches the managed state and the arguments, and stops at the first
 * one that is missing, with the error already sent. Short commands are answered before dispatch
 * returns; card, dialog and signing work goes to the blocking pool, and update work runs in a task
 * of the runtime. Results pass through the reply overloads, which turn them into JSON, except in
 * the update task, which answers directly. An unknown name returns false with no reply sent.
 */
#include "registry.hpp"

#include <memory>

#include "app_menu.hpp"
#include "card_panel.hpp"
#include "commands.hpp"
#include "signing.hpp"
#include "state.hpp"
#include "tarnveil_metrics/metrics.hpp"
#include "tarnveil_update/update.hpp"

namespace tarnveil_desktop_lib::commands {
namespace {

using shell::Invoke;

// Stands in for the result of a body that ended without one, so the page still gets an answer.
CommandError background_task_stopped() {
  return CommandError::create("internal", "the background task stopped");
}

// An argument read by key with one of the readers; failures carry the shell's text.
template <class Reader>
auto argument(const Invoke& invoke, std::string_view key, Reader reader)
    -> std::expected<typename std::invoke_result_t<Reader, const Json&>::value_type, std::string> {
  // Expects args to be an object keyed by argument name. A missing key and a value the reader
  // refuses both come back as text naming the command and the key; sending it is left to the
  // caller.
  auto it = invoke.args.find(key);
  if (it == invoke.args.end()) {
    return std::unexpected(shell::invalid_args_text(invoke.command, key, "missing required key " + std::string(key)));
  }
  auto value = reader(*it);
  if (!value) return std::unexpected(shell::invalid_args_text(invoke.command, key, value.error()));
  return std::move(*value);
}

std::expected<bool, std::string> read_bool(const Json& json) {
  if (!json.is_boolean()) return std::unexpected(std::string("invalid type: expected a boolean"));
  return json.get<bool>();
}

// On a null return the error reply has already been sent, so the caller must return at once and
// not reply again.
template <class T>
std::shared_ptr<T> state(shell::App& app, const Invoke& invoke, const char* name) {
  auto value = app.state<T>();
  if (!value) invoke.reply.error(Json(shell::state_not_managed_text(invoke.command, name)));
  return value;
}

void reply(const Invoke& invoke, const CommandResult<Json>& result) {
  if (result) {
    invoke.reply.ok(*result);
  } else {
    invoke.reply.error(result.error().to_json());
  }
}

// An empty optional is a success without a value, such as a closed file dialog, and reaches the
// page as null instead of as an error.
void reply(const Invoke& invoke, const CommandResult<std::optional<Json>>& result) {
  if (!result) return invoke.reply.error(result.error().to_json());
  invoke.reply.ok(result->value_or(Json(nullptr)));
}

void reply(const Invoke& invoke, const CommandResult<void>& result) {
  if (result) {
    invoke.reply.ok(Json(nullptr));
  } else {
    invoke.reply.error(result.error().to_json());
  }
}

// Runs `body` on the blocking pool from a task of the asynchronous runtime; a body that
// ends without a result answers "internal".
template <class Body, class After>
void on_blocking_pool(shell::App& app, Invoke invoke, Body body, After after) {
  // The invocation moves into shared ownership because the task runs after dispatch has returned.
  auto shared = std::make_shared<Invoke>(std::move(invoke));
  app.runtime().spawn([&app, shared, body = std::move(body), after = std::move(after)]() mutable {
    // The runtime's task waits in join while the blocking pool does the work. An empty join result
    // means the body gave none.
    auto joined = app.runtime().spawn_blocking(std::move(body)).join();
    using Result = typename decltype(joined)::value_type;
    Result result = joined ? std::move(*joined) : Result(std::unexpected(background_task_stopped()));
    // Runs before the reply and sees the same result, also when that is the "internal" error made
    // above.
    after(result);
    reply(*shared, result);
  });
}

template <class Body>
void on_blocking_pool(shell::App& app, Invoke invoke, Body body) {
  on_blocking_pool(app, std::move(invoke), std::move(body), [](const auto&) {});
}

CommandError from_metrics(const metrics::Error& error) {
  return CommandError::create(error.code().data(), error.message());
}

CommandError from_update(const update::UpdateError& error) {
  return CommandError::create(update::code_text(error.code), error.message);
}

update::UpdateApp update_app(shell::App& app) {
  update::UpdateApp settings;
  settings.settings = updater_settings(app);
  return settings;
}

// An empty optional means the user closed the save dialog and counts as cancelled. Errors are
// classified by their code, so a cancellation inside the keychain arrives here as an error with
// the code "cancelled", not as an empty optional.
metrics::events::SignOutcome sign_outcome(const CommandResult<std::optional<Json>>& result) {
  using metrics::events::SignOutcome;
  if (!result) return metrics::events::from_code(result.error().code());
  return result->has_value() ? SignOutcome::Success : SignOutcome::Cancelled;
}

}  // namespace

// name refers into invoke, so neither may be read once invoke has been moved into a task. Every
// branch that moves it therefore does its state and argument checks first and returns right after.
bool dispatch(shell::App& app, Invoke& invoke) {
  const std::string& name = invoke.command;

  // Synchronous: on the main thread, at once.
  if (name == "card_status" || name == "pin_attempts" || name == "card_certificates") {
    auto handle = state<CardHandle>(app, invoke, "handle");
    if (!handle) return true;
    reply(invoke, name == "card_status"    ? card_status(*handle)
                  : name == "pin_attempts" ? pin_attempts(*handle)
                                           : card_certificates(*handle));
    return true;
  }
  if (name == "open_signed_pdf" || name == "reveal_signed_pdf") {
    auto last = state<LastSignedPdf>(app, invoke, "last");
    if (!last) return true;
    auto services = signing::system_services(app.dialogs().get());
    if (name == "open_signed_pdf") {
      reply(invoke, signing::open_signed_pdf(services, *last));
    } else {
      // The outcome arrives through a callback that may run after dispatch returns, so it holds
      // its own copy of invoke.
      signing::reveal_signed_pdf(services, *last,
                                 [invoke](const CommandResult<void>& shown) { reply(invoke, shown); });
    }
    return true;
  }
  if (name == "sync_app_menu") {
    auto locale = argument(invoke, "locale", app_menu::read_locale);
    // The comma sends the reply and then makes the whole return expression true: the command was
    // recognised even though its argument was bad.
    if (!locale) return invoke.reply.error(Json(locale.error())), true;
    auto theme = argument(invoke, "theme", app_menu::read_theme);
    if (!theme) return invoke.reply.error(Json(theme.error())), true;
    auto labels = argument(invoke, "labels", app_menu::read_labels);
    if (!labels) return invoke.reply.error(Json(labels.error())), true;
    reply(invoke, app_menu::sync_app_menu(app, *locale, *theme, *labels));
    return true;
  }
  if (name == "metrics_consent") {
    auto metrics_state = state<metrics::MetricsState>(app, invoke, "state");
    if (!metrics_state) return true;
    auto consent = metrics::metrics_consent(*metrics_state);
    reply(invoke, consent ? CommandResult<Json>(Json(*consent)) : std::unexpected(from_metrics(consent.error())));
    return true;
  }
  if (name == "set_metrics_consent") {
    auto metrics_state = state<metrics::MetricsState>(app, invoke, "state");
    if (!metrics_state) return true;
    auto enabled = argument(invoke, "enabled", read_bool);
    if (!enabled) return invoke.reply.error(Json(enabled.error())), true;
    auto consent = metrics::set_metrics_consent(*metrics_state, *enabled);
    reply(invoke, consent ? CommandResult<Json>(Json(*consent)) : std::unexpected(from_metrics(consent.error())));
    return true;
  }

  // Asynchronous, with the body on the blocking pool.
  if (name == "card_panel") {
    on_blocking_pool(app, std::move(invoke), [] { return card_panel::read_panel(); });
    return true;
  }
  if (name == "check_pin_attempts") {
    on_blocking_pool(app, std::move(invoke), [] { return pin_check::read_from_card(); });
    return true;
  }
  if (name == "pick_pdf") {
    on_blocking_pool(app, std::move(invoke),
                     [&app] { return signing::pick_pdf(signing::system_services(app.dialogs().get())); });
    return true;
  }
  if (name == "sign_pdf") {
    auto last = state<LastSignedPdf>(app, invoke, "last");
    if (!last) return true;
    auto request = argument(invoke, "request", signing::read_request);
    if (!request) return invoke.reply.error(Json(request.error())), true;
    // Both lambdas copy what they need from the request, since the local is gone by the time the
    // task runs. The second one records the signature with its source path and outcome, and skips
    // that when no metrics state is managed.
    on_blocking_pool(
        app, std::move(invoke),
        [&app, last, request = *request] {
          return signing::sign_pdf(signing::system_services(app.dialogs().get()), *last, request);
        },
        [&app, path = request->path](const CommandResult<std::optional<Json>>& result) {
          if (auto metrics_state = app.state<metrics::MetricsState>()) {
            metrics::record_signature(*metrics_state, path, sign_outcome(result));
          }
        });
    return true;
  }

  // Asynchronous on the runtime itself: the update bodies wait on the network.
  if (name == "check_for_update" || name == "install_update") {
    auto pending = state<update::PendingUpdate>(app, invoke, "pending");
    if (!pending) return true;
    auto shared = std::make_shared<Invoke>(std::move(invoke));
    app.runtime().spawn([&app, shared, pending] {
      const auto settings = update_app(app);
      // The name is read from the shared copy, because invoke was moved from above.
      if (shared->command == "check_for_update") {
        auto found = update::check_for_update(settings, *pending);
        if (!found) return shared->reply.error(from_update(found.error()).to_json());
        shared->reply.ok(update::to_json(*found));
      } else {
        auto installed = update::install_update(settings, *pending);
        if (!installed) return shared->reply.error(from_update(installed.error()).to_json());
        shared->reply.ok(Json(nullptr));
      }
    });
    return true;
  }
  // No reply has been sent for an unknown name; answering it is up to the caller.
  return false;
}

}  // namespace tarnveil_desktop_lib::commands
