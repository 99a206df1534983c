/*
 * Offers GTK's native open and save dialogs to the app through a plug-in. Initialising the plug-in
 * installs a GtkDialogs object in the App, where callers fetch it. Each request is carried to the
 * main thread and blocks its caller until the user answers; a cancelled dialog and a failed
 * hand-over both come back as no path. Saving also completes a name that lacks the filter's
 * extension and then asks about replacing a file itself.
 */
#include <gtk/gtk.h>

#include <algorithm>

#include "main_thread.hpp"
#include "menu_gtk.hpp"
#include "shell/app.hpp"

namespace shell {
namespace {

void add_filter(GtkFileChooser* chooser, const std::optional<FileFilter>& filter) {
  if (!filter) return;
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, filter->name.c_str());
  for (const auto& ext : filter->extensions) {
    // Each letter becomes a two-character set and other characters stay: "mp3" gives
    // "*.[mM][pP]3".
    std::string pattern = "*.";
    for (char c : ext)  // both cases: GTK patterns are case-sensitive
      pattern += g_ascii_isalpha(c) ? std::string{'[', g_ascii_tolower(c), g_ascii_toupper(c), ']'}
                                    : std::string(1, c);
    gtk_file_filter_add_pattern(f, pattern.c_str());
  }
  // The chooser takes over the new filter's floating reference, so nothing is released here.
  gtk_file_chooser_add_filter(chooser, f);
}

std::optional<std::filesystem::path> run_chooser(GtkFileChooserNative* native) {
  std::optional<std::filesystem::path> out;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
    // An accepted choice can still have no local file name; the result then stays empty, as after
    // a cancel.
    if (name) out = std::filesystem::path(name);
    g_free(name);
  }
  return out;
}

// Only the path is lowered, so the filter's extensions must be lower case and without a dot.
// "a.TXT" matches "txt"; "notes" and ".txt" have no extension and match nothing.
bool has_extension_of(const std::filesystem::path& path, const FileFilter& filter) {
  std::string ext = path.extension().string();
  if (ext.empty()) return false;
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return g_ascii_tolower(c); });
  return std::any_of(filter.extensions.begin(), filter.extensions.end(),
                     [&](const std::string& e) { return ext == "." + e; });
}

// Asked when the name we completed with the filter's extension is taken: the chooser's own
// question was about the name as typed.
bool confirm_replace(GtkWindow* parent, const std::filesystem::path& path) {
  GtkWidget* question = gtk_message_dialog_new(
      parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
      "A file named \u201c%s\u201d already exists. Do you want to replace it?",
      path.filename().c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(question), "_Cancel", GTK_RESPONSE_CANCEL, "_Replace",
                         GTK_RESPONSE_ACCEPT, nullptr);
  // Closing the question in any other way than by its replace button counts as a no.
  const bool replace = gtk_dialog_run(GTK_DIALOG(question)) == GTK_RESPONSE_ACCEPT;
  gtk_widget_destroy(question);
  return replace;
}

class GtkDialogs final : public FileDialogs {
 public:
  explicit GtkDialogs(App& app) : app_(app) {}

  std::optional<std::filesystem::path> pick_file(const OpenRequest& request) override {
    auto r = detail::call_on_main<std::optional<std::filesystem::path>>(
        [&]() -> std::expected<std::optional<std::filesystem::path>, std::string> {
          auto* native = chooser(GTK_FILE_CHOOSER_ACTION_OPEN);
          add_filter(GTK_FILE_CHOOSER(native), request.filter);
          auto chosen = run_chooser(native);
          g_object_unref(native);
          return chosen;
        },
        std::chrono::hours(24));
    // An error, such as a loop that is not running, looks to the caller like a cancelled dialog.
    return r ? *r : std::nullopt;
  }
  std::optional<std::filesystem::path> save_file(const SaveRequest& request) override {
    auto r = detail::call_on_main<std::optional<std::filesystem::path>>(
        [&]() -> std::expected<std::optional<std::filesystem::path>, std::string> {
          auto* native = chooser(GTK_FILE_CHOOSER_ACTION_SAVE);
          auto* files = GTK_FILE_CHOOSER(native);
          gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
          add_filter(files, request.filter);
          if (request.start_folder)
            gtk_file_chooser_set_current_folder(files, request.start_folder->c_str());
          if (!request.proposed_name.empty())
            gtk_file_chooser_set_current_name(files, request.proposed_name.c_str());
          std::optional<std::filesystem::path> chosen;
          // With the filter "txt", "notes" becomes "notes.txt". If that is free or the user agrees
          // to replace it, it is returned; otherwise the same chooser opens again with "notes.txt"
          // filled in. A name that already has the extension leaves at the first test, since the
          // chooser has asked about it. A filter given here needs at least one extension, because
          // front() is taken.
          for (;;) {
            chosen = run_chooser(native);
            if (!chosen || !request.filter || has_extension_of(*chosen, *request.filter)) break;
            // A name chosen without the extension gets it, as the platform's save panels do.
            chosen->replace_filename(chosen->filename().string() + "." + request.filter->extensions.front());
            if (!std::filesystem::exists(*chosen) || confirm_replace(parent(), *chosen)) break;
            gtk_file_chooser_set_current_folder(files, chosen->parent_path().c_str());
            gtk_file_chooser_set_current_name(files, chosen->filename().c_str());
          }
          g_object_unref(native);
          return chosen;
        },
        std::chrono::hours(24));
    return r ? *r : std::nullopt;
  }

 private:
  // Main thread only. Modal over the main window while it is open.
  GtkWindow* parent() {
    // Without a main window the dialogs open with no parent.
    auto main = detail::main_widgets(app_);
    return main ? main->window : nullptr;
  }
  GtkFileChooserNative* chooser(GtkFileChooserAction action) {
    auto* native = gtk_file_chooser_native_new(nullptr, parent(), action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    return native;
  }
  // Held by reference: the App must outlive this object.
  App& app_;
};

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  void initialize(App& app, const Json&) override { app.set_dialogs(std::make_shared<GtkDialogs>(app)); }
};

}  // namespace

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace shell
