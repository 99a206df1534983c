/*
 * Opens files with their default application and shows them in the file manager, both through GIO.
 * A reveal passes from the session bus to the ShowItems call, and one heap record travels along as
 * the callbacks' raw data. If either step fails, the parent folder is opened instead, so done runs
 * once on every path. The caller's main context must be running for the callbacks to arrive.
 */
#include "ovek_launch/launch.hpp"

#include <gio/gio.h>

#include <cstring>
#include <memory>

#include "ovek/hex.hpp"

namespace ovek_system::launch {
namespace fs = std::filesystem;

namespace {

// Takes over the error and frees it, so the caller must not use it afterwards.
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "the launch failed";
  if (error) g_error_free(error);
  return text;
}

struct Reveal {
  fs::path path;
  std::function<void(Outcome)> done;
};

void finish_with_folder(std::unique_ptr<Reveal> r) { r->done(open(r->path.parent_path())); }

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the ownership that on_bus released, so the record is freed on both paths.
  std::unique_ptr<Reveal> r(static_cast<Reveal*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    r->done({});
    return;
  }
  g_error_free(error);  // no file manager answered: its folder will do
  finish_with_folder(std::move(r));
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reveal> r(static_cast<Reveal*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    g_error_free(error);
    finish_with_folder(std::move(r));
    return;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", file_uri(r->path).c_str());
  // Auto-started: a file manager that is not running yet is started by the bus.
  g_dbus_connection_call(bus, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
                         g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, on_shown, r.release());
  // The pending call keeps its own reference to the connection.
  g_object_unref(bus);
}

}  // namespace

std::string file_uri(const fs::path& path) {
  std::string uri = "file://";
  for (unsigned char c : path.native()) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::strchr("/-._~", c) != nullptr) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      ovek::hex::append_byte(uri, c);
    }
  }
  return uri;
}

Outcome open(const fs::path& path) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(file_uri(path).c_str(), nullptr, &error))
    return std::unexpected(take_message(error));
  return {};
}

void reveal(const fs::path& path, std::function<void(Outcome)> done) {
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new Reveal{path, std::move(done)});
}

}  // namespace ovek_system::launch
