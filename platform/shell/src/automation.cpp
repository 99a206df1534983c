// WebKit's WebDriver on the program (test builds): a session drives the main window's view.
#include "app_impl.hpp"

namespace shell::detail {
namespace {

// Hands the session the view that already exists instead of creating one. Null, when the main
// window or its view is gone, means there is none to drive.
WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<App*>(data);
  auto main = app->get_window("main");
  if (!main) return nullptr;
  auto backend = gtk_backend(*main);
  if (!backend->view()) return nullptr;
  // The window is shown here without waiting for its page to ask for it.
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
  // The session holds its own reference to the info, so ours is dropped.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), app);
}

}  // namespace

void allow_automation(App& app, WebKitWebContext* context) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // The handler gets a plain pointer, so the App must outlive the context's signals.
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &app);
}

}  // namespace shell::detail
