/*
 * Runs functions on the main loop, or at once when the caller is on the main thread.
 * set_main_thread must be called first, on the loop's thread, since the other functions compare
 * against the id it stores.
 */
#include "main_thread.hpp"

#include <glib.h>

namespace shell::detail {
namespace {
std::thread::id g_main_id;

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

std::atomic<bool>& loop_running() {
  static std::atomic<bool> running{false};
  return running;
}
void set_main_thread() { g_main_id = std::this_thread::get_id(); }
bool on_main_thread() { return std::this_thread::get_id() == g_main_id; }

void post_to_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  // The source owns the heap copy; free_posted deletes it.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted,
                             new std::function<void()>(std::move(fn)), free_posted);
}

}  // namespace shell::detail
