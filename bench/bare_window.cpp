// The floor for the start-up benchmark: the desktop program's own page (the same built bundle,
// read from its folder) in a bare GTK + WebKitGTK window that is shown at once. The page asks
// for its window to be shown once it has painted its first frame, as in the program; here that
// request sets the window's title to "Painted". Every other command is refused.
//
//   bare_window_bench <bundle folder>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

std::string bundle;

const char* mime_of(const std::string& path) {
  auto ends = [&](const char* tail) {
    const std::string t(tail);
    return path.size() >= t.size() && path.compare(path.size() - t.size(), t.size(), t) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

// app://index.html/<path>, as the program serves its assets.
void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* data = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents((bundle + path).c_str(), &data, &size, &error)) {
    if (!error) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not in the bundle");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime_of(path));
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer window) {
  JSCValue* kind = jsc_value_object_get_property(message, "kind");
  gchar* text = jsc_value_to_string(kind);
  const bool show = g_strcmp0(text, "show_window") == 0;
  g_free(text);
  g_object_unref(kind);
  if (show) gtk_window_set_title(GTK_WINDOW(window), "Painted");
  JSCValue* answer = jsc_value_new_from_json(
      jsc_value_get_context(message),
      show ? "{\"ok\":true,\"value\":null}"
           : "{\"ok\":false,\"error\":{\"code\":\"internal\",\"message\":\"a bare window\"}}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    g_printerr("usage: bare_window_bench <bundle folder>\n");
    return 2;
  }
  bundle = argv[1];
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 640);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "app");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(on_message), window);

  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://index.html");
  gtk_main();
  return 0;
}
