// Test hooks that look into a running shell from another thread.
#include "shell/testing.hpp"

#include <future>

#include "app_impl.hpp"
#include "main_thread.hpp"
#include "menu_gtk.hpp"

namespace shell::testing {

std::expected<WindowFacts, std::string> window_facts(App& app, std::string_view label) {
  auto window = app.get_window(label);
  if (!window) return std::unexpected(std::string("no window ") + std::string(label));
  auto backend = detail::gtk_backend(*window);
  const bool is_main = label == "main";
  return detail::call_on_main<WindowFacts>([&app, backend, is_main]() -> std::expected<WindowFacts, std::string> {
    // The window was looked up on the calling thread and may have closed before this runs on the
    // main thread, so it is checked again.
    GtkWidget* w = backend->window();
    if (!w) return std::unexpected(std::string("the window is closed"));
    WindowFacts f;
    f.title = gtk_window_get_title(GTK_WINDOW(w));
    GtkWidget* area = gtk_widget_get_parent(GTK_WIDGET(backend->view()));
    GtkAllocation a{};
    // GTK reports 1 by 1 for a widget not yet laid out, so only sizes above 1 count. A width of 1
    // with a requested 800 gives 800.
    gtk_widget_get_allocation(GTK_WIDGET(backend->view()), &a);
    int rw = 0, rh = 0;
    gtk_widget_get_size_request(area, &rw, &rh);
    // Before the first allocation the view's size is what its area asks for.
    f.width = a.width > 1 ? a.width : rw;
    f.height = a.height > 1 ? a.height : rh;
    gtk_window_get_size(GTK_WINDOW(w), &f.window_width, &f.window_height);
    // menu_bar_of knows only the app, so without the is_main test other windows would report the
    // main window's bar.
    if (GtkWidget* bar = is_main ? detail::menu_bar_of(app) : nullptr) {
      GtkAllocation b{};
      gtk_widget_get_allocation(bar, &b);
      f.menu_bar_height = b.height > 1 ? b.height : 0;
    }
    f.resizable = gtk_window_get_resizable(GTK_WINDOW(w));
    f.maximizable = backend->maximizable();
    f.visible = gtk_widget_get_visible(w);
    f.has_icon = gtk_window_get_icon(GTK_WINDOW(w)) != nullptr;
    const char* uri = webkit_web_view_get_uri(backend->view());
    f.uri = uri ? uri : "";
    return f;
  });
}

// Must not be called on the main thread: the script's answer arrives through the main loop, which
// the wait below would block.
std::expected<Json, std::string> evaluate(App& app, std::string_view label, std::string_view script) {
  auto window = app.get_window(label);
  if (!window) return std::unexpected(std::string("no window ") + std::string(label));
  auto backend = detail::gtk_backend(*window);
  using Result = std::expected<Json, std::string>;
  // Shared because the caller may give up while the script is still running. The late callback
  // then sets a promise that still exists.
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  std::string code(script);
  detail::post_to_main([backend, promise, code] {
    WebKitWebView* view = backend->view();
    if (!view) {
      promise->set_value(std::unexpected(std::string("the window is closed")));
      return;
    }
    // The C callback can carry only one pointer, so a heap copy of the shared pointer goes with
    // it. The callback puts it in a unique_ptr, which frees it on every return.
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
          // undefined has no JSON form and becomes a null Json, as does any value that can't be
          // converted. Parsing with exceptions off keeps one from passing through WebKit's C code.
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

}  // namespace shell::testing
