// Which pages belong to the app, which of them may use the command channel, and the view's
// guards that keep it on them.
#include "app_impl.hpp"

namespace shell {

namespace detail {
bool in_app_origin(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  auto rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}
}  // namespace detail

bool navigation_allowed(std::string_view uri) { return detail::in_app_origin(uri); }

// Stricter than navigation_allowed: an address inside the origin may be shown, yet only the main
// window's top frame on the start page may send commands.
bool page_may_call(std::string_view label, std::string_view uri, bool main_frame) {
  if (label != "main" || !main_frame || !detail::in_app_origin(uri)) return false;
  auto rest = uri.substr(kOrigin.size());
  // With no query or fragment, find_first_of gives npos and substr keeps the whole rest.
  // "/index.html?a=1#top" is cut to "/index.html" and passes, while "/sub/index.html" does not.
  auto end = rest.find_first_of("?#");
  auto path = rest.substr(0, end);
  return path.empty() || path == "/" || path == "/index.html";
}

namespace detail {
namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
      // FALSE leaves the decision to WebKit's default handling, which goes on with the load. TRUE
      // says it was settled here, so every TRUE in this handler follows an ignore. A missing
      // address is refused.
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

// With null WebKit creates no view for the page's request to open one.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

}  // namespace

void guard_view(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
}

// Downloads are announced on the context, not the view, so this is connected apart from guard_view
// and covers every view of that context.
void refuse_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download), nullptr);
}

}  // namespace detail
}  // namespace shell
