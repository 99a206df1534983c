#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "main_thread.hpp"
#include "menu_gtk.hpp"
#include "ovek_system/folders.hpp"
#include "shell/log.hpp"
#include "shell/testing.hpp"

namespace shell {

using detail::call_on_main;
using detail::post_to_main;

// ---- texts and rules ----------------------------------------------------------------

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

namespace {
// The app's own page and everything below its origin.
bool in_app_origin(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  auto rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}
}  // namespace

bool navigation_allowed(std::string_view uri) { return in_app_origin(uri); }

bool page_may_call(std::string_view label, std::string_view uri, bool main_frame) {
  if (label != "main" || !main_frame || !in_app_origin(uri)) return false;
  auto rest = uri.substr(kOrigin.size());
  auto end = rest.find_first_of("?#");
  auto path = rest.substr(0, end);
  return path.empty() || path == "/" || path == "/index.html";
}

// ---- reply --------------------------------------------------------------------------

struct Reply::State {
  Sink sink;
  std::atomic<bool> sent{false};
  ~State() {
    if (!sent.exchange(true) && sink) sink(false, Json(std::string(kReplyDropped)));
  }
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Reply::ok(Json value) const {
  if (state_ && !state_->sent.exchange(true)) state_->sink(true, std::move(value));
}
void Reply::error(Json error) const {
  if (state_ && !state_->sent.exchange(true)) state_->sink(false, std::move(error));
}
bool Reply::sent() const { return state_ && state_->sent; }

// ---- windows ------------------------------------------------------------------------

namespace {

class GtkWindowBackend final : public WindowBackend {
 public:
  GtkWindowBackend(std::string label, GtkWidget* window, WebKitWebView* view, bool maximizable)
      : label_(std::move(label)), window_(window), view_(view), maximizable_(maximizable) {}
  const std::string& label() const override { return label_; }

  std::expected<bool, std::string> is_visible() override {
    return call_on_main<bool>([this]() -> std::expected<bool, std::string> {
      if (closed_) return std::unexpected(std::string("the window is closed"));
      return gtk_widget_get_visible(window_) != FALSE;
    });
  }
  std::expected<void, std::string> show() override {
    return call_on_main<void>([this]() -> std::expected<void, std::string> {
      if (closed_) return std::unexpected(std::string("the window is closed"));
      gtk_widget_show_all(window_);
      gtk_window_present(GTK_WINDOW(window_));
      return {};
    });
  }

  // Main thread only.
  GtkWidget* window() const { return closed_ ? nullptr : window_; }
  WebKitWebView* view() const { return closed_ ? nullptr : view_; }
  bool maximizable() const { return maximizable_; }
  void mark_closed() { closed_ = true; }

 private:
  std::string label_;
  GtkWidget* window_;
  WebKitWebView* view_;
  bool maximizable_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// ---- app ----------------------------------------------------------------------------

struct App::Impl {
  Context context;
  RunOptions options;
  mutable std::mutex mutex;  // states, windows, extension points
  std::unordered_map<StateKey, std::shared_ptr<void>> states;
  std::map<std::string, std::shared_ptr<GtkWindowBackend>, std::less<>> windows;
  std::shared_ptr<FileDialogs> dialogs;
  std::shared_ptr<menu::AppMenu> menu;
  std::vector<std::unique_ptr<Plugin>> plugins;
  MenuEventHook menu_hook;
  CommandHandler handler;
  Runtime runtime;
  WebKitWebContext* web_context = nullptr;
  App* app = nullptr;
};

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->app = this; }
App::~App() = default;

bool App::manage_any(StateKey type, std::shared_ptr<void> value) {
  std::lock_guard lock(impl_->mutex);
  return impl_->states.emplace(type, std::move(value)).second;
}
std::shared_ptr<void> App::state_any(StateKey type) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->states.find(type);
  return it == impl_->states.end() ? nullptr : it->second;
}

std::optional<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::nullopt;
  return Window(it->second);
}

void App::emit(std::string_view event, const Json& payload) {
  std::string script = "window.__ovekEvent && window.__ovekEvent(" +
                       Json(std::string(event)).dump(-1, ' ', true) + ", " +
                       payload.dump(-1, ' ', true) + ")";
  std::vector<std::shared_ptr<GtkWindowBackend>> targets;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [label, w] : impl_->windows) targets.push_back(w);
  }
  post_to_main([targets = std::move(targets), script = std::move(script)] {
    for (auto& w : targets) {
      WebKitWebView* view = w->view();
      if (!view) continue;
      const char* uri = webkit_web_view_get_uri(view);
      if (!uri || !in_app_origin(uri)) continue;
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  });
}

Runtime& App::runtime() { return impl_->runtime; }
const Context& App::context() const { return impl_->context; }
const PackageInfo& App::package_info() const { return impl_->context.package; }
std::optional<std::filesystem::path> App::app_data_folder() const {
  return ovek_system::folders::app_data_folder(impl_->context.identifier);
}

void App::set_dialogs(std::shared_ptr<FileDialogs> d) {
  std::lock_guard lock(impl_->mutex);
  impl_->dialogs = std::move(d);
}
std::shared_ptr<FileDialogs> App::dialogs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->dialogs;
}
void App::set_menu(std::shared_ptr<menu::AppMenu> m) {
  std::lock_guard lock(impl_->mutex);
  impl_->menu = std::move(m);
}
std::shared_ptr<menu::AppMenu> App::menu() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->menu;
}
void App::dispatch_menu_event(std::string id) {
  post_to_main([this, id = std::move(id)] {
    if (impl_->menu_hook) impl_->menu_hook(*this, id);
  });
}

Plugin* App::plugin(std::string_view name) const {
  for (auto& p : impl_->plugins)
    if (p->name() == name) return p.get();
  return nullptr;
}

void App::exit() {
  post_to_main([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

// ---- the web view -------------------------------------------------------------------

namespace {

bool has_permission(const Context& ctx, std::string_view label, std::string_view permission) {
  for (const auto& [l, perms] : ctx.permissions)
    if (l == label && std::find(perms.begin(), perms.end(), permission) != perms.end()) return true;
  return false;
}

struct ViewData {
  App* app;
  std::shared_ptr<GtkWindowBackend> window;
};

// Answers the page's request with the text of a JSON object, which the page's bridge parses:
// text keeps the members in the order they were built, where a JavaScript object made here
// would not. The value must belong to the context of the message being answered; a context of
// our own is another virtual machine, whose collector frees values WebKit still serialises.
void reply_to_page(WebKitScriptMessageReply* reply, JSCContext* js, const Json& answer) {
  std::string text = answer.dump(-1, ' ', true);
  JSCValue* value = jsc_value_new_string(js, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* message,
                        WebKitScriptMessageReply* reply, gpointer data) {
  auto* vd = static_cast<ViewData*>(data);
  App& app = *vd->app;
  WebKitWebView* view = vd->window->view();
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  // Frames never load a document (decide-policy), so the sender is the main frame's page.
  if (!uri || !page_may_call(vd->window->label(), uri, true)) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  Json request;
  {
    char* text = jsc_value_to_json(message, 0);
    request = Json::parse(text ? text : "", nullptr, false);
    g_free(text);
  }
  if (!request.is_object() || !request.contains("kind") || !request["kind"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "malformed request");
    return TRUE;
  }
  // Both stay referenced until the answer has been handed over.
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  webkit_script_message_reply_ref(reply);
  // The sink may be called from any thread; the reply goes back on the event loop.
  Reply::Sink sink = [reply, js](bool ok, Json value) {
    Json answer = ok ? Json{{"ok", true}, {"value", std::move(value)}}
                     : Json{{"ok", false}, {"error", std::move(value)}};
    post_to_main([reply, js, answer = std::move(answer)] {
      reply_to_page(reply, js, answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  const std::string kind = request["kind"];
  if (kind == "show_window") {
    Reply r(std::move(sink));
    if (!has_permission(app.context(), vd->window->label(), kAllowShowWindow)) {
      r.error(Json("the page may not show its window"));
    } else if (auto shown = vd->window->show(); !shown) {
      r.error(Json(shown.error()));
    } else {
      r.ok(nullptr);
    }
    return TRUE;
  }
  if (kind == "invoke") {
    auto command = request.find("command");
    Json args = request.contains("args") ? request["args"] : Json::object();
    if (command == request.end() || !command->is_string()) {
      Reply(std::move(sink)).error(Json("the request names no command"));
      return TRUE;
    }
    if (args.is_null()) args = Json::object();
    Invoke invoke{command->get<std::string>(), std::move(args), Reply(std::move(sink)),
                  vd->window->label()};
    if (!invoke.args.is_object()) {
      invoke.reply.error(Json(invalid_args_text(invoke.command, "args", "expected an object")));
      return TRUE;
    }
    bool handled = false;
    if (app.impl().handler) handled = app.impl().handler(app, invoke);
    if (!handled) invoke.reply.error(Json(unknown_command_text(invoke.command)));
    return TRUE;
  }
  Reply(std::move(sink)).error(Json("unknown request kind " + kind));
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
      if (uri && navigation_allowed(uri)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // No document loads into a frame: a frame's page could reach the command channel.
      if (!webkit_response_policy_decision_is_main_frame_main_resource(resp)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (!webkit_response_policy_decision_is_mime_type_supported(resp)) {
        webkit_policy_decision_ignore(decision);  // would be a download
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

// app://index.html is the page; app://index.html/x/y is the asset "/x/y".
std::optional<std::string> request_path(const char* uri) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return std::nullopt;
  std::optional<std::string> out;
  const char* host = g_uri_get_host(parsed);
  const char* path = g_uri_get_path(parsed);
  if (host && std::string_view(host) == "index.html") {
    std::string p = path ? path : "";
    out = (p.empty() || p == "/") ? std::string("/index.html") : p;
  }
  g_uri_unref(parsed);
  return out;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App*>(data);
  const Context& ctx = app->context();
  auto path = request_path(webkit_uri_scheme_request_get_uri(request));
  assets::Response r = path ? assets::serve(ctx.assets, ctx.csp, kOrigin, *path)
                            : assets::Response{404, "text/plain", {}, {}};
  auto* bytes = new std::vector<std::uint8_t>(std::move(r.body));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      bytes->data(), static_cast<gssize>(bytes->size()),
      [](gpointer) {});  // freed with the stream below
  g_object_set_data_full(G_OBJECT(stream), "ovek-bytes", bytes,
                         [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void forbid_maximize(GtkWidget* widget, gpointer) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk)
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE |
                                                            GDK_FUNC_RESIZE));
}

}  // namespace

// ---- builder ------------------------------------------------------------------------

struct Builder::Parts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  MenuEventHook menu_hook;
  std::vector<std::pair<StateKey, std::shared_ptr<void>>> states;
  SetupHook setup;
  CommandHandler handler;
  RunOptions options;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;
Builder Builder::default_builder() { return Builder(); }

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
  parts_->plugins.push_back(std::move(p));
  return *this;
}
Builder& Builder::on_menu_event(MenuEventHook hook) {
  parts_->menu_hook = std::move(hook);
  return *this;
}
Builder& Builder::manage_any(StateKey type, std::shared_ptr<void> value) {
  for (const auto& [t, v] : parts_->states)
    if (t == type) return *this;  // the first value stays
  parts_->states.emplace_back(type, std::move(value));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_->handler = std::move(handler);
  return *this;
}
Builder& Builder::options(RunOptions options) {
  parts_->options = options;
  return *this;
}

namespace {

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<App*>(data);
  auto main = app->get_window("main");
  if (!main) return nullptr;
  auto backend = std::static_pointer_cast<GtkWindowBackend>(main->backend());
  if (!backend->view()) return nullptr;
  gtk_widget_show_all(backend->window());
  return backend->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<App*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context().package.name.c_str());
  const auto& v = app->context().version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major),
                                      static_cast<guint64>(v.minor), static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), app);
}

void create_window(App& app, const WindowConfig& cfg) {
  auto& impl = app.impl();
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, impl.options.inspector);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GtkWidget* view_widget = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context, "user-content-manager", ucm,
      "settings", settings, "is-controlled-by-automation", impl.options.automation ? TRUE : FALSE,
      nullptr));
  g_object_unref(settings);
  auto* view = WEBKIT_WEB_VIEW(view_widget);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
  gtk_widget_set_size_request(view_widget, cfg.width, cfg.height);
  gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
  gtk_window_set_resizable(GTK_WINDOW(window), cfg.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), cfg.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), cfg.closable);
  gtk_window_set_accept_focus(GTK_WINDOW(window), cfg.focus);
  const Icon& icon = impl.context.icon;
  if (icon.width > 0 && icon.rgba.size() == static_cast<size_t>(icon.width * icon.height * 4)) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 icon.width, icon.height, icon.width * 4,
                                                 nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }
  if (!cfg.maximizable) g_signal_connect(window, "realize", G_CALLBACK(forbid_maximize), nullptr);
  // The menu bar, once the page sets one, goes above the view; the view keeps its size.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box), view_widget, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_object_set_data(G_OBJECT(window), "ovek-box", box);

  auto backend = std::make_shared<GtkWindowBackend>(cfg.label, window, view, cfg.maximizable);
  {
    std::lock_guard lock(impl.mutex);
    impl.windows.emplace(cfg.label, backend);
  }
  auto* vd = new ViewData{&app, backend};
  // Only the main window's page gets the command channel at all.
  if (cfg.label == "main") {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ipc", nullptr);
    g_signal_connect_data(ucm, "script-message-with-reply-received::ipc",
                          G_CALLBACK(on_ipc_message), vd, nullptr, GConnectFlags(0));
  }
  g_object_set_data_full(G_OBJECT(window), "ovek-view-data", vd,
                         [](gpointer p) { delete static_cast<ViewData*>(p); });
  g_object_unref(ucm);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                     auto* a = static_cast<App*>(data);
                     bool any_open = false;
                     {
                       std::lock_guard lock(a->impl().mutex);
                       for (auto& [label, b] : a->impl().windows) {
                         if (b->window() == w) b->mark_closed();
                         else if (b->window()) any_open = true;
                       }
                     }
                     if (!any_open && gtk_main_level() > 0) gtk_main_quit();
                   }),
                   &app);

  std::string url = std::string(kOrigin);
  if (cfg.url != "index.html") url += "/" + cfg.url;
  webkit_web_view_load_uri(view, url.c_str());
  if (cfg.visible) gtk_widget_show_all(window);
}

}  // namespace

std::expected<void, std::string> Builder::run(Context context) && {
  detail::set_main_thread();
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open a display"));

  auto impl = std::make_unique<App::Impl>();
  impl->context = std::move(context);
  impl->options = parts_->options;
  impl->menu_hook = std::move(parts_->menu_hook);
  impl->handler = std::move(parts_->handler);
  for (auto& [type, value] : parts_->states) impl->states.emplace(type, std::move(value));
  App app(std::move(impl));
  auto& im = app.impl();

  im.web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(im.web_context, std::string(kScheme).c_str(),
                                         on_scheme_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(im.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  g_signal_connect(im.web_context, "download-started", G_CALLBACK(on_download), nullptr);
  if (im.options.automation) {
    webkit_web_context_set_automation_allowed(im.web_context, TRUE);
    g_signal_connect(im.web_context, "automation-started", G_CALLBACK(on_automation_started), &app);
  }

  im.plugins = std::move(parts_->plugins);
  for (auto& p : im.plugins) {
    const Json& all = im.context.plugins;
    auto it = all.find(p->name());
    p->initialize(app, it == all.end() ? Json() : *it);
  }

  for (const auto& w : im.context.windows) create_window(app, w);
  if (!app.menu()) app.set_menu(detail::gtk_app_menu(app));

  if (parts_->setup) {
    if (auto r = parts_->setup(app); !r) return std::unexpected("setup failed: " + r.error());
  }

  detail::loop_running() = true;
  gtk_main();
  detail::loop_running() = false;

  im.runtime.shutdown();
  std::vector<std::shared_ptr<GtkWindowBackend>> open;
  {
    std::lock_guard lock(im.mutex);
    for (auto& [label, b] : im.windows) open.push_back(b);
  }
  for (auto& b : open)  // "destroy" takes the lock itself
    if (b->window()) gtk_widget_destroy(b->window());
  // Replies still queued for the loop are dropped with it.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  g_object_unref(im.web_context);
  return {};
}

namespace detail {

std::optional<MainWidgets> main_widgets(App& app) {
  auto main = app.get_window("main");
  if (!main) return std::nullopt;
  auto backend = std::static_pointer_cast<GtkWindowBackend>(main->backend());
  GtkWidget* window = backend->window();
  if (!window) return std::nullopt;
  auto* box = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), "ovek-box"));
  return MainWidgets{GTK_WINDOW(window), GTK_BOX(box), backend->view()};
}

}  // namespace detail

// ---- test hooks ---------------------------------------------------------------------

namespace testing {

std::expected<WindowFacts, std::string> window_facts(App& app, std::string_view label) {
  auto window = app.get_window(label);
  if (!window) return std::unexpected(std::string("no window ") + std::string(label));
  auto backend = std::static_pointer_cast<GtkWindowBackend>(window->backend());
  return detail::call_on_main<WindowFacts>([backend]() -> std::expected<WindowFacts, std::string> {
    GtkWidget* w = backend->window();
    if (!w) return std::unexpected(std::string("the window is closed"));
    WindowFacts f;
    f.title = gtk_window_get_title(GTK_WINDOW(w));
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(backend->view()), &a);
    int rw = 0, rh = 0;
    gtk_widget_get_size_request(GTK_WIDGET(backend->view()), &rw, &rh);
    f.width = a.width > 1 ? a.width : rw;
    f.height = a.height > 1 ? a.height : rh;
    f.resizable = gtk_window_get_resizable(GTK_WINDOW(w));
    f.maximizable = backend->maximizable();
    f.visible = gtk_widget_get_visible(w);
    f.has_icon = gtk_window_get_icon(GTK_WINDOW(w)) != nullptr;
    const char* uri = webkit_web_view_get_uri(backend->view());
    f.uri = uri ? uri : "";
    return f;
  });
}

std::expected<Json, std::string> evaluate(App& app, std::string_view label,
                                                    std::string_view script) {
  auto window = app.get_window(label);
  if (!window) return std::unexpected(std::string("no window ") + std::string(label));
  auto backend = std::static_pointer_cast<GtkWindowBackend>(window->backend());
  using Result = std::expected<Json, std::string>;
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  std::string code(script);
  detail::post_to_main([backend, promise, code] {
    WebKitWebView* view = backend->view();
    if (!view) {
      promise->set_value(std::unexpected(std::string("the window is closed")));
      return;
    }
    auto* holder = new std::shared_ptr<std::promise<Result>>(promise);
    webkit_web_view_evaluate_javascript(
        view, code.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<Result>>> p(
              static_cast<std::shared_ptr<std::promise<Result>>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (!value) {
            (*p)->set_value(std::unexpected(std::string(error ? error->message : "failed")));
            if (error) g_error_free(error);
            return;
          }
          char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          (*p)->set_value(json ? Json::parse(json, nullptr, false) : Json());
          g_free(json);
          g_object_unref(value);
        },
        holder);
  });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return std::unexpected(std::string("the page did not answer"));
  return future.get();
}

}  // namespace testing

// ---- versions -----------------------------------------------------------------------

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto end = i < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    auto num = text.substr(0, end);
    if (num.empty() || (num.size() > 1 && num[0] == '0')) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : num) {
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *parts[i] = n;
    text = i < 2 ? text.substr(end + 1) : std::string_view{};
  }
  return v;
}

}  // namespace shell
