#pragma once
// A handle on one window, usable from any thread: the calls are carried out on the event
// loop and their answers come back to the caller.

#include <expected>
#include <memory>
#include <string>

namespace shell {

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual const std::string& label() const = 0;
  virtual std::expected<bool, std::string> is_visible() = 0;
  virtual std::expected<void, std::string> show() = 0;
};

class Window {
 public:
  explicit Window(std::shared_ptr<WindowBackend> backend) : backend_(std::move(backend)) {}
  const std::string& label() const { return backend_->label(); }
  std::expected<bool, std::string> is_visible() const { return backend_->is_visible(); }
  std::expected<void, std::string> show() const { return backend_->show(); }
  const std::shared_ptr<WindowBackend>& backend() const { return backend_; }

 private:
  std::shared_ptr<WindowBackend> backend_;
};

}  // namespace shell
