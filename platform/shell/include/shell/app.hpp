#pragma once
// The application shell: a builder that takes plug-ins, managed state, one menu-event
// hook, one setup hook and one command handler, then runs a GTK window with a WebKit view
// over the embedded assets until the user quits.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/context.hpp"
#include "shell/dialogs.hpp"
#include "shell/menu.hpp"
#include "shell/runtime.hpp"
#include "shell/window.hpp"

namespace shell {

using Json = nlohmann::ordered_json;

// The one answer to a command request. Copies share it; it may be sent from any thread
// and the first send wins. When the last copy goes unsent the page gets kReplyDropped.
class Reply {
 public:
  using Sink = std::function<void(bool ok, Json value)>;
  explicit Reply(Sink sink);
  void ok(Json value) const;
  void error(Json error) const;
  bool sent() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

inline constexpr std::string_view kReplyDropped = "the command ended without a reply";

// One command request from the page.
struct Invoke {
  std::string command;
  Json args;  // always an object
  Reply reply;
  std::string window;  // label of the calling window
};

// The shell's own error texts.
std::string unknown_command_text(std::string_view command);
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view message);
std::string state_not_managed_text(std::string_view command, std::string_view name);

// Reads argument `key` of the request as T through nlohmann's from_json; a missing key
// or a value that does not fit T gives the invalid-arguments text.
template <class T>
std::expected<T, std::string> arg(const Invoke& invoke, std::string_view key) {
  auto it = invoke.args.find(key);
  if (it == invoke.args.end())
    return std::unexpected(invalid_args_text(invoke.command, key,
                                             "missing required key " + std::string(key)));
  try {
    return it->template get<T>();
  } catch (const std::exception& e) {
    return std::unexpected(invalid_args_text(invoke.command, key, e.what()));
  }
}

class App;

// Managed state is keyed by type; the key needs no complete type (unlike typeid), so a
// state may stay opaque outside its own module.
using StateKey = const void*;
template <class T>
inline constexpr char kStateKeyOf = 0;
template <class T>
StateKey state_key() {
  return &kStateKeyOf<std::remove_cv_t<T>>;
}

// Returns whether it took the request. A request not taken is answered with the
// unknown-command text.
using CommandHandler = std::function<bool(App&, Invoke&)>;
using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using MenuEventHook = std::function<void(App&, std::string_view id)>;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called on the main thread before the setup hook, with the plug-in's settings from the
  // context (null when it has none).
  virtual void initialize(App& app, const Json& settings) = 0;
};

// Shared by the whole process; every method may be called from any thread unless noted.
class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Keeps one value of T for the process's life; false (and nothing changes) when a T is
  // already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_any(state_key<T>(), std::static_pointer_cast<void>(std::move(value)));
  }
  // The managed T, or null.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(state_key<T>()));
  }

  std::optional<Window> get_window(std::string_view label) const;
  // Delivers an event to every listener of every page.
  void emit(std::string_view event, const Json& payload);

  Runtime& runtime();
  const Context& context() const;
  const PackageInfo& package_info() const;
  // The data folder named after the identifier in the user's Application Support folder.
  std::optional<std::filesystem::path> app_data_folder() const;

  // Extension points: installed by plug-ins (or tests) before or during setup.
  void set_dialogs(std::shared_ptr<FileDialogs> dialogs);
  std::shared_ptr<FileDialogs> dialogs() const;  // null when no dialog plug-in
  void set_menu(std::shared_ptr<menu::AppMenu> menu);
  std::shared_ptr<menu::AppMenu> menu() const;
  // Delivers a menu event to the menu-event hook on the main thread.
  void dispatch_menu_event(std::string id);

  Plugin* plugin(std::string_view name) const;

  // Ends the event loop; run() then returns.
  void exit();

  struct Impl;
  explicit App(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  bool manage_any(StateKey type, std::shared_ptr<void> value);
  std::shared_ptr<void> state_any(StateKey type) const;
  std::unique_ptr<Impl> impl_;
};

struct RunOptions {
  // Let WebKit's WebDriver drive the program (test builds only).
  bool automation = false;
  bool inspector = false;
};

class Builder {
 public:
  static Builder default_builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& on_menu_event(MenuEventHook hook);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_any(state_key<T>(), std::static_pointer_cast<void>(std::move(value)));
  }
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  Builder& options(RunOptions options);

  // Creates the windows, runs the setup hook, then the event loop until quit.
  std::expected<void, std::string> run(Context context) &&;

 private:
  Builder();
  Builder& manage_any(StateKey type, std::shared_ptr<void> value);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Whether the page at `uri`, in a frame of the window `label`, may use the command
// channel: only the main frame of "main" showing the app's own page.
bool page_may_call(std::string_view label, std::string_view uri, bool main_frame);

// Whether a navigation to `uri` stays inside the app.
bool navigation_allowed(std::string_view uri);

}  // namespace shell
