#pragma once
// The GTK side of the shell's windows (main thread only unless noted).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>

#include "shell/context.hpp"
#include "shell/window.hpp"

namespace shell {
class App;
}

namespace shell::detail {

class GtkWindowBackend final : public WindowBackend {
 public:
  GtkWindowBackend(std::string label, GtkWidget* window, WebKitWebView* view, bool maximizable)
      : label_(std::move(label)), window_(window), view_(view), maximizable_(maximizable) {}
  const std::string& label() const override { return label_; }
  // Both may be called from any thread.
  std::expected<bool, std::string> is_visible() override;
  std::expected<void, std::string> show() override;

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

inline std::shared_ptr<GtkWindowBackend> gtk_backend(const Window& window) {
  return std::static_pointer_cast<GtkWindowBackend>(window.backend());
}

// Makes the window of `cfg` with its web view on the app's page, adds it to the app's
// windows and to the GtkApplication; shown at once only when the configuration says so.
void create_window(App& app, const WindowConfig& cfg);

}  // namespace shell::detail
