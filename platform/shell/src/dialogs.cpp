#include <gtk/gtk.h>

#include "main_thread.hpp"
#include "shell/app.hpp"

namespace shell {
namespace {

void add_filter(GtkFileChooser* chooser, const std::optional<FileFilter>& filter) {
  if (!filter) return;
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, filter->name.c_str());
  for (const auto& ext : filter->extensions) {
    std::string pattern = "*.";
    for (char c : ext)  // both cases: GTK patterns are case-sensitive
      pattern += g_ascii_isalpha(c) ? std::string{'[', g_ascii_tolower(c), g_ascii_toupper(c), ']'}
                                    : std::string(1, c);
    gtk_file_filter_add_pattern(f, pattern.c_str());
  }
  gtk_file_chooser_add_filter(chooser, f);
}

std::optional<std::filesystem::path> run_chooser(GtkFileChooserNative* native) {
  std::optional<std::filesystem::path> out;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
    if (name) out = std::filesystem::path(name);
    g_free(name);
  }
  g_object_unref(native);
  return out;
}

class GtkDialogs final : public FileDialogs {
 public:
  std::optional<std::filesystem::path> pick_file(const OpenRequest& request) override {
    auto r = detail::call_on_main<std::optional<std::filesystem::path>>(
        [&]() -> std::expected<std::optional<std::filesystem::path>, std::string> {
          auto* native = gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                     nullptr, nullptr);
          add_filter(GTK_FILE_CHOOSER(native), request.filter);
          return run_chooser(native);
        },
        std::chrono::hours(24));
    return r ? *r : std::nullopt;
  }
  std::optional<std::filesystem::path> save_file(const SaveRequest& request) override {
    auto r = detail::call_on_main<std::optional<std::filesystem::path>>(
        [&]() -> std::expected<std::optional<std::filesystem::path>, std::string> {
          auto* native = gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                     nullptr, nullptr);
          auto* chooser = GTK_FILE_CHOOSER(native);
          gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
          add_filter(chooser, request.filter);
          if (request.start_folder)
            gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
          if (!request.proposed_name.empty())
            gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
          return run_chooser(native);
        },
        std::chrono::hours(24));
    return r ? *r : std::nullopt;
  }
};

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  void initialize(App& app, const Json&) override { app.set_dialogs(std::make_shared<GtkDialogs>()); }
};

}  // namespace

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace shell
