// The page bridge: the page's requests arrive as script messages with a reply; commands go to
// the app's handler and their answers go back to the page on the event loop.
#include <algorithm>

#include "app_impl.hpp"
#include "main_thread.hpp"

namespace shell::detail {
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

}  // namespace

void connect_bridge(App& app, WebKitUserContentManager* content,
                    const std::shared_ptr<GtkWindowBackend>& window) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);
  g_signal_connect_data(content, "script-message-with-reply-received::ipc",
                        G_CALLBACK(on_ipc_message), new ViewData{&app, window},
                        +[](gpointer p, GClosure*) { delete static_cast<ViewData*>(p); },
                        GConnectFlags(0));
}

}  // namespace shell::detail
