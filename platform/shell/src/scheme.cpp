// The app's scheme: the asset table served to the view, decompressed, typed, HTML with its
// policy.
#include <libsoup/soup.h>

#include <optional>
#include <vector>

#include "app_impl.hpp"

namespace shell::detail {
namespace {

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
  // The host and path pointers belong to the parsed address, so it is released only after the path
  // has been copied.
  g_uri_unref(parsed);
  return out;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App*>(data);
  const Context& ctx = app->context();
  auto path = request_path(webkit_uri_scheme_request_get_uri(request));
  assets::Response r = path ? assets::serve(ctx.assets, ctx.csp, kOrigin, *path)
                            : assets::Response{404, "text/plain", {}, {}};
  // The stream reads this memory without copying it, and WebKit may read after this function has
  // returned. The body therefore moves to the heap.
  auto* bytes = new std::vector<std::uint8_t>(std::move(r.body));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      bytes->data(), static_cast<gssize>(bytes->size()),
      [](gpointer) {});  // freed with the stream below
  // Ties the buffer's life to the stream: it is deleted when the last reference to the stream
  // goes.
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
  // The request and the response hold their own references, so these calls give up only the ones
  // created here.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_scheme(App& app, WebKitWebContext* context) {
  // The handler gets a plain pointer to the app with no release function, so the app must outlive
  // the context's use of this scheme.
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), on_scheme_request,
                                         &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Pages of a secure scheme are treated like HTTPS ones, which some web features require.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
}

}  // namespace shell::detail
