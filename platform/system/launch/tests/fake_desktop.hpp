#pragma once
// A desktop for tests of opening and revealing: default applications as desktop entries in
// a test's own XDG folders, and a file manager on the session bus that records what it is
// asked to show.

#include <gio/gio.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fake_desktop {

struct Handler {
  std::string id;    // the desktop entry's name, without ".desktop"
  std::string mime;  // e.g. "application/pdf", "inode/directory"
  std::string exec;  // the Exec line, e.g. "/path/viewer %f"
};

// Each handler becomes the default application for its type, for a program whose
// XDG_DATA_HOME and XDG_CONFIG_HOME are these folders.
inline void install_handlers(const std::filesystem::path& data_home, const std::filesystem::path& config_home,
                             const std::vector<Handler>& handlers) {
  std::filesystem::create_directories(data_home / "applications");
  std::filesystem::create_directories(config_home);
  std::ofstream list(config_home / "mimeapps.list");
  list << "[Default Applications]\n";
  for (const auto& h : handlers) {
    std::ofstream(data_home / "applications" / (h.id + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=" << h.id << "\nExec=" << h.exec
        << "\nMimeType=" << h.mime << ";\nNoDisplay=true\n";
    list << h.mime << "=" << h.id << ".desktop\n";
  }
}

// Owns org.freedesktop.FileManager1 on the session bus of this process's environment for its
// lifetime, on a thread of its own.
class FileManager {
 public:
  FileManager() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ready_; });
    if (!error_.empty()) {
      lock.unlock();
      thread_.join();
      throw std::runtime_error("fake file manager: " + error_);
    }
  }
  ~FileManager() {
    g_main_context_invoke(context_, +[](gpointer loop) {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  // Each ShowItems call: its URIs, then its startup id.
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits up to `limit` for at least `n` calls.
  bool wait_calls(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
      "<arg type='s' name='startupId' direction='in'/></method>"
      "<method name='ShowFolders'><arg type='as' name='uris' direction='in'/>"
      "<arg type='s' name='startupId' direction='in'/></method>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* me = static_cast<FileManager*>(self);
    std::vector<std::string> call{std::string(method)};
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(params, "(as&s)", &uris, &startup);
    for (const gchar* uri = nullptr; g_variant_iter_next(uris, "&s", &uri);) call.emplace_back(uri);
    g_variant_iter_free(uris);
    call.emplace_back(startup);
    {
      std::lock_guard lock(me->mutex_);
      me->calls_.push_back(std::move(call));
    }
    me->changed_.notify_all();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    GDBusConnection* bus = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address)
      bus = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {nullptr}};
    if (bus && g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                 &vtable, this, nullptr, &error) != 0) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      guint32 result = 0;
      if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        if (result != 1) error_ = "the name is taken";
      }
    }
    if (error) {
      error_ = error->message;
      g_error_free(error);
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    changed_.notify_all();
    if (error_.empty()) g_main_loop_run(loop_);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::string error_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace fake_desktop
