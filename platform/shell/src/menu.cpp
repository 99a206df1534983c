// The application menu as a GtkMenuBar at the top of the main window, and the theme as
// GTK's dark-variant preference, which WebKit also reads for prefers-color-scheme.

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "main_thread.hpp"
#include "menu_gtk.hpp"
#include "shell/app.hpp"
#include "shell/log.hpp"
#include "shell/testing.hpp"

namespace shell::detail {
namespace {

using menu::Predefined;

// These keys attach data to the menu widgets themselves, so the handlers and the test helpers need
// no table beside the menu.
constexpr const char* kIdKey = "ovek-menu-id";
constexpr const char* kKindKey = "ovek-menu-predefined";  // Predefined + 1, 0 for none
// The state given when the menu was built, which on_check restores after a click.
constexpr const char* kCheckedKey = "ovek-menu-checked";

// The names become part of the items' identifiers, as in "predefined:Quit", so changing one
// changes what find_item must be asked for.
const char* predefined_name(Predefined kind) {
  switch (kind) {
    case Predefined::About: return "About";
    case Predefined::Services: return "Services";
    case Predefined::Hide: return "Hide";
    case Predefined::HideOthers: return "HideOthers";
    case Predefined::ShowAll: return "ShowAll";
    case Predefined::Quit: return "Quit";
    case Predefined::Undo: return "Undo";
    case Predefined::Redo: return "Redo";
    case Predefined::Cut: return "Cut";
    case Predefined::Copy: return "Copy";
    case Predefined::Paste: return "Paste";
    case Predefined::SelectAll: return "SelectAll";
    case Predefined::Minimize: return "Minimize";
    case Predefined::CloseWindow: return "CloseWindow";
    case Predefined::Fullscreen: return "Fullscreen";
  }
  return "?";
}

// Key equivalents of the predefined items. The editing ones are only shown: WebKit handles
// those keys itself, and binding them here would hide them from the page's own handlers.
struct Keys {
  const char* accel;
  // True registers the key with the window's accelerator group; false only draws it in the label.
  bool bound;
};
Keys predefined_keys(Predefined kind) {
  switch (kind) {
    case Predefined::Quit: return {"<Control>q", true};
    case Predefined::CloseWindow: return {"<Control>w", true};
    case Predefined::Undo: return {"<Control>z", false};
    case Predefined::Redo: return {"<Shift><Control>z", false};
    case Predefined::Cut: return {"<Control>x", false};
    case Predefined::Copy: return {"<Control>c", false};
    case Predefined::Paste: return {"<Control>v", false};
    case Predefined::SelectAll: return {"<Control>a", false};
    case Predefined::Fullscreen: return {"F11", true};
    // A null accelerator tells Build to add no key at all.
    default: return {nullptr, false};
  }
}

// Services, hiding the other applications and showing them again have no counterpart on
// this desktop.
bool has_linux_action(Predefined kind) {
  // Build greys these three out, and run_predefined ignores them as well.
  return kind != Predefined::Services && kind != Predefined::HideOthers && kind != Predefined::ShowAll;
}

// The string belongs to the item. Separators and submenu items carry none and give null.
const char* item_id(GtkWidget* item) {
  return static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
}

void show_about(App& app, GtkWindow* parent) {
  const auto& ctx = app.context();
  GtkWidget* dialog = gtk_about_dialog_new();
  auto* about = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(about, ctx.product_name.c_str());
  gtk_about_dialog_set_version(about, ctx.package.version.c_str());
  if (!ctx.package.description.empty()) gtk_about_dialog_set_comments(about, ctx.package.description.c_str());
  if (GdkPixbuf* icon = gtk_window_get_icon(parent)) gtk_about_dialog_set_logo(about, icon);
  gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // The dialog is not run in a loop of its own: show_about returns at once and the response signal
  // destroys the dialog later.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void run_predefined(App& app, Predefined kind) {
  auto w = main_widgets(app);
  // Without the main window no predefined action runs, Quit included.
  if (!w) return;
  auto edit = [&](const char* command) { webkit_web_view_execute_editing_command(w->view, command); };
  switch (kind) {
    case Predefined::About: return show_about(app, w->window);
    case Predefined::Quit: return app.exit();
    case Predefined::Undo: return edit(WEBKIT_EDITING_COMMAND_UNDO);
    case Predefined::Redo: return edit(WEBKIT_EDITING_COMMAND_REDO);
    case Predefined::Cut: return edit(WEBKIT_EDITING_COMMAND_CUT);
    case Predefined::Copy: return edit(WEBKIT_EDITING_COMMAND_COPY);
    case Predefined::Paste: return edit(WEBKIT_EDITING_COMMAND_PASTE);
    case Predefined::SelectAll: return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    case Predefined::Minimize: return gtk_window_iconify(w->window);
    case Predefined::CloseWindow: return gtk_window_close(w->window);
    case Predefined::Hide: return gtk_widget_hide(GTK_WIDGET(w->window));
    case Predefined::Fullscreen: {
      // There is no GdkWindow before the widget is realised; that counts as not fullscreen. The
      // state is read afresh each time, so a change made through the window manager is respected
      // too.
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
      bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
      return full ? gtk_window_unfullscreen(w->window) : gtk_window_fullscreen(w->window);
    }
    case Predefined::Services:
    case Predefined::HideOthers:
    case Predefined::ShowAll:
      return;
  }
}

void on_item(GtkMenuItem* item, gpointer data) {
  auto* app = static_cast<App*>(data);
  // Missing data reads as 0, so the stored kind is shifted by one: the enumerator with value 0 is
  // stored as 1 and restored by the subtraction. Predefined items end here and do not reach the
  // menu hook.
  if (auto kind = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kKindKey)); kind > 0) {
    run_predefined(*app, static_cast<Predefined>(kind - 1));
    return;
  }
  if (const char* id = item_id(GTK_WIDGET(item))) app->dispatch_menu_event(id);
}

// A check mark shows what the page last set; a click only reports the choice.
void on_check(GtkCheckMenuItem* item, gpointer data) {
  const bool want = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kCheckedKey)) != 0;
  // GTK has already flipped the mark when this runs. With a stored 1, a click leaves the item
  // inactive, so it is set active again. The handler is blocked meanwhile, because the change
  // emits "toggled" once more and would report the same click twice.
  if ((gtk_check_menu_item_get_active(item) != FALSE) != want) {
    g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(on_check), data);
    gtk_check_menu_item_set_active(item, want);
    g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(on_check), data);
  }
  if (const char* id = item_id(GTK_WIDGET(item))) static_cast<App*>(data)->dispatch_menu_event(id);
}

void set_id(GtkWidget* item, const std::string& id) {
  // The item owns the copy and frees it when it is destroyed or gets another identifier.
  g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(id.c_str()), g_free);
}

std::expected<void, std::string> add_accel(GtkWidget* item, GtkAccelGroup* group, const char* accel,
                                           bool bound) {
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accel, &key, &mods);
  // The parser reports a text it cannot read by leaving the key at 0.
  if (key == 0) return std::unexpected("invalid accelerator `" + std::string(accel) + "`");
  if (bound) {
    // The accelerator triggers the item's "activate" signal, so a key press takes the same path as
    // a click.
    gtk_widget_add_accelerator(item, "activate", group, key, mods, GTK_ACCEL_VISIBLE);
  } else if (auto* label = gtk_bin_get_child(GTK_BIN(item)); label && GTK_IS_ACCEL_LABEL(label)) {
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
  }
  return {};
}

// Turns menu entries into GTK items, calling itself for submenus. The group is borrowed from
// set_menu and shared by all levels, so that shortcuts work in nested menus too.
struct Build {
  App* app;
  GtkAccelGroup* group;

  // On an error, the items appended so far stay in the shell; the caller must destroy the whole
  // menu. Only the item being built, which has no parent yet, is released here.
  std::expected<void, std::string> entries(GtkMenuShell* shell, const std::vector<menu::Entry>& list) {
    for (const auto& entry : list) {
      GtkWidget* item = nullptr;
      if (auto* i = std::get_if<menu::Item>(&entry)) {
        // The identifier is all that the menu hook receives, so an item without one could not be
        // told apart.
        if (i->id.empty()) return std::unexpected("the item `" + i->text + "` has no identifier");
        item = gtk_menu_item_new_with_label(i->text.c_str());
        set_id(item, i->id);
        g_signal_connect(item, "activate", G_CALLBACK(on_item), app);
        if (!i->accelerator.empty()) {
          if (auto a = add_accel(item, group, i->accelerator.c_str(), true); !a) {
            // A new widget has a floating reference. Sinking it makes it ours, and the unref then
            // frees the item.
            g_object_ref_sink(item);
            g_object_unref(item);
            return a;
          }
        }
        gtk_widget_set_sensitive(item, i->enabled);
      } else if (auto* c = std::get_if<menu::CheckItem>(&entry)) {
        if (c->id.empty()) return std::unexpected("the item `" + c->text + "` has no identifier");
        item = gtk_check_menu_item_new_with_label(c->text.c_str());
        set_id(item, c->id);
        // Set before the handler is connected; otherwise an item that starts checked would report
        // a click while the menu is being built.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), c->checked);
        g_object_set_data(G_OBJECT(item), kCheckedKey, GINT_TO_POINTER(c->checked ? 1 : 0));
        g_signal_connect(item, "toggled", G_CALLBACK(on_check), app);
        gtk_widget_set_sensitive(item, c->enabled);
      } else if (std::holds_alternative<menu::Separator>(entry)) {
        item = gtk_separator_menu_item_new();
      } else if (auto* p = std::get_if<menu::PredefinedItem>(&entry)) {
        item = gtk_menu_item_new_with_label(p->text.c_str());
        set_id(item, std::string("predefined:") + predefined_name(p->kind));
        // Shifted by one so that the first kind differs from missing data.
        g_object_set_data(G_OBJECT(item), kKindKey, GINT_TO_POINTER(static_cast<int>(p->kind) + 1));
        g_signal_connect(item, "activate", G_CALLBACK(on_item), app);
        // The result can be ignored because the accelerators come from the fixed table in
        // predefined_keys.
        if (auto keys = predefined_keys(p->kind); keys.accel) (void)add_accel(item, group, keys.accel, keys.bound);
        gtk_widget_set_sensitive(item, has_linux_action(p->kind));
      } else {
        const auto& s = std::get<menu::Submenu>(entry);
        item = gtk_menu_item_new_with_label(s.text.c_str());
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(sub), group);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
        if (auto r = entries(GTK_MENU_SHELL(sub), s.entries); !r) {
          g_object_ref_sink(item);
          // Destroying the item also takes down its submenu with the entries already added.
          gtk_widget_destroy(item);
          g_object_unref(item);
          return r;
        }
      }
      gtk_menu_shell_append(shell, item);
    }
    return {};
  }
};

// ---- theme --------------------------------------------------------------------------

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";

// The desktop's colour-scheme setting: GNOME's GSettings key when the schema has it, else
// the desktop portal's "org.freedesktop.appearance" "color-scheme". Changes are reported.
class DesktopScheme {
 public:
  explicit DesktopScheme(std::function<void()> changed) : changed_(std::move(changed)) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    // The schema and its key are looked up first because GSettings ends the program when asked for
    // a schema or key that is not installed.
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE) : nullptr;
    if (schema && g_settings_schema_has_key(schema, "color-scheme")) {
      settings_ = g_settings_new(kInterfaceSchema);
      settings_handler_ = g_signal_connect(settings_, "changed::color-scheme",
                                           G_CALLBACK(+[](GSettings*, gchar*, gpointer self) {
                                             static_cast<DesktopScheme*>(self)->changed_();
                                           }),
                                           this);
    } else if (session_bus_configured()) {
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (bus_) {
        // Subscribed before the first read, so that a change made in between is not missed.
        portal_handler_ = g_dbus_connection_signal_subscribe(
            bus_, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
            "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                gpointer self) {
              const gchar* ns = nullptr;
              const gchar* key = nullptr;
              GVariant* value = nullptr;
              // The two strings are borrowed from params, but the value is a new reference and
              // must be released below.
              g_variant_get(params, "(&s&sv)", &ns, &key, &value);
              auto* me = static_cast<DesktopScheme*>(self);
              // The subscription already filters on the namespace as first argument, so only the
              // key and the value's type are checked here.
              if (key && std::string_view(key) == "color-scheme" && value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
                me->portal_value_ = g_variant_get_uint32(value);
                me->changed_();
              }
              if (value) g_variant_unref(value);
            },
            this, nullptr);
        // Fills the cache once; after that only the signal updates it, and prefers_dark never has
        // to wait for the bus.
        portal_value_ = read_portal();
      }
    }
    if (schema) g_settings_schema_unref(schema);
  }
  // Both handlers hold a plain pointer to this object, so they are disconnected before it goes;
  // the bus and settings objects may live on elsewhere.
  ~DesktopScheme() {
    if (settings_) {
      g_signal_handler_disconnect(settings_, settings_handler_);
      g_object_unref(settings_);
    }
    if (bus_) {
      if (portal_handler_) g_dbus_connection_signal_unsubscribe(bus_, portal_handler_);
      g_object_unref(bus_);
    }
  }
  DesktopScheme(const DesktopScheme&) = delete;
  DesktopScheme& operator=(const DesktopScheme&) = delete;

  // Dark, light, or none when the desktop states no preference.
  std::optional<bool> prefers_dark() const {
    // An answer from GSettings is final: "prefer-dark" gives true and any other string false. Only
    // the portal path can return none.
    if (settings_) {
      gchar* value = g_settings_get_string(settings_, "color-scheme");
      bool dark = value && std::string_view(value) == "prefer-dark";
      g_free(value);
      return dark;
    }
    // The portal's 1 means dark and 2 light. Its 0, any other number and a value that was never
    // read all mean no preference.
    if (portal_value_ == 1) return true;
    if (portal_value_ == 2) return false;
    return std::nullopt;
  }

 private:
  // Only a bus that exists already: GIO would otherwise try to launch one.
  static bool session_bus_configured() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    // With an error code given, exists returns false instead of throwing when the path cannot be
    // examined.
    return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
  }

  std::optional<std::uint32_t> read_portal() {
    // Read is the older method, tried when ReadOne fails or yields no number. Each call waits at
    // most 1000 ms, so a silent portal can hold the main thread for about two seconds.
    for (const char* method : {"ReadOne", "Read"}) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
          "org.freedesktop.portal.Settings", method, g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
          nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (!reply) continue;
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      g_variant_unref(reply);
      // Read wraps the value in one more variant.
      while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        // The inner value has its own reference, so the outer one can be released before the next
        // round.
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
      }
      std::optional<std::uint32_t> out;
      if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(value);
      if (value) g_variant_unref(value);
      if (out) return out;
    }
    return std::nullopt;
  }

  std::function<void()> changed_;
  GSettings* settings_ = nullptr;
  gulong settings_handler_ = 0;
  GDBusConnection* bus_ = nullptr;
  guint portal_handler_ = 0;
  // Last value from the portal; stays empty when GSettings is used or nothing could be read.
  std::optional<std::uint32_t> portal_value_;
};

// ---- the menu -----------------------------------------------------------------------

class GtkAppMenu final : public menu::AppMenu {
 public:
  explicit GtkAppMenu(App& app) : app_(app) {}
  ~GtkAppMenu() override {
    // Main thread: the shell drops its menu there, at the end of the run at the latest.
    if (scheme_ && gtk_settings_get_default()) restore_initial();
  }

  // Builds the complete new bar before touching the window, so an invalid entry leaves the old
  // menu and its shortcuts in place. The accelerator group and the bar are kept as data on the
  // window, where menu_bar_of finds the bar.
  std::expected<void, std::string> set_menu(const std::vector<menu::Submenu>& bar) override {
    return call_on_main<void>([this, &bar]() -> std::expected<void, std::string> {
      auto w = main_widgets(app_);
      if (!w) return std::unexpected(std::string("the main window is closed"));
      GtkAccelGroup* group = gtk_accel_group_new();
      GtkWidget* widget = gtk_menu_bar_new();
      // Takes a reference of our own, needed to destroy the bar on an error. It is dropped at the
      // end, when the box holds the bar.
      g_object_ref_sink(widget);
      Build build{&app_, group};
      for (const auto& submenu : bar) {
        // Each top-level submenu is passed as a list of one entry, so entries handles the bar like
        // any nested menu.
        if (auto r = build.entries(GTK_MENU_SHELL(widget), {menu::Entry(submenu)}); !r) {
          gtk_widget_destroy(widget);
          g_object_unref(widget);
          g_object_unref(group);
          return r;
        }
      }
      // Only now does the previous menu go.
      if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w->window), "ovek-menu-bar")))
        gtk_widget_destroy(old);
      // The old group has to leave the window, or its shortcuts would go on triggering. This comes
      // before the new group is stored, because storing it releases the old one's data reference.
      if (auto* old = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(w->window), "ovek-accel")))
        gtk_window_remove_accel_group(w->window, old);
      gtk_window_add_accel_group(w->window, group);
      // Hands our reference to the window's data, which drops it when replaced or when the window
      // goes.
      g_object_set_data_full(G_OBJECT(w->window), "ovek-accel", group, g_object_unref);
      gtk_box_pack_start(w->box, widget, FALSE, FALSE, 0);
      gtk_box_reorder_child(w->box, widget, 0);
      g_object_set_data(G_OBJECT(w->window), "ovek-menu-bar", widget);
      // The window stores the bar without a reference, so the pointer is cleared when the bar is
      // destroyed. The comparison keeps a newer bar's pointer from being erased by an older one.
      g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget* bar, gpointer window) {
                         if (g_object_get_data(G_OBJECT(window), "ovek-menu-bar") == bar)
                           g_object_set_data(G_OBJECT(window), "ovek-menu-bar", nullptr);
                       }),
                       w->window);
      gtk_widget_show_all(widget);
      g_object_unref(widget);
      return {};
    });
  }

  std::expected<void, std::string> set_theme(menu::Theme theme) override {
    return call_on_main<void>([this, theme]() -> std::expected<void, std::string> {
      GtkSettings* settings = gtk_settings_get_default();
      if (!settings) return std::unexpected(std::string("no GTK settings"));
      // On the first call the current preference is saved before apply overwrites it. A set
      // scheme_ therefore also means that initial_dark_ is valid, which the destructor relies on.
      if (!scheme_) {
        gboolean dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
        initial_dark_ = dark != FALSE;
        scheme_ = std::make_unique<DesktopScheme>([this] {
          // With a fixed theme, changes on the desktop are ignored; switching back to System reads
          // the current preference again.
          if (theme_ == menu::Theme::System) apply();
        });
      }
      theme_ = theme;
      apply();
      return {};
    });
  }

 private:
  void apply() {
    // Dark and Light decide alone. System asks the desktop and falls back to the saved value: with
    // no preference and initial_dark_ false the result is light. Needs scheme_, so set_theme
    // creates it first.
    bool dark = theme_ == menu::Theme::Dark    ? true
                : theme_ == menu::Theme::Light ? false
                                               : scheme_->prefers_dark().value_or(initial_dark_);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  }
  // GtkSettings is shared by the whole process, so the changed preference would otherwise outlast
  // this object.
  void restore_initial() {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", initial_dark_ ? TRUE : FALSE,
                 nullptr);
  }

  App& app_;
  menu::Theme theme_ = menu::Theme::System;
  bool initial_dark_ = false;
  std::unique_ptr<DesktopScheme> scheme_;
};

// Reads the menu back from the live widgets, not from the entries it was built from, so the result
// shows what GTK really holds. Members keep the order in which they are added.
nlohmann::ordered_json describe(GtkWidget* shell) {
  auto out = nlohmann::ordered_json::array();
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l; l = l->next) {
    auto* item = GTK_WIDGET(l->data);
    nlohmann::ordered_json e;
    // Tested first because a separator is a GtkMenuItem too and would otherwise be listed as a
    // plain item.
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      out.push_back({{"kind", "separator"}});
      continue;
    }
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item));
    const char* id = item_id(item);
    e["kind"] = sub ? "submenu" : GTK_IS_CHECK_MENU_ITEM(item) ? "check" : "item";
    e["text"] = label ? label : "";
    if (id) e["id"] = id;
    if (GTK_IS_CHECK_MENU_ITEM(item)) e["checked"] = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != FALSE;
    e["enabled"] = gtk_widget_get_sensitive(item) != FALSE;
    if (auto* child = gtk_bin_get_child(GTK_BIN(item)); child && GTK_IS_ACCEL_LABEL(child)) {
      guint key = 0;
      GdkModifierType mods{};
      // An accelerator that is only shown, such as Copy's, is stored in the label. A bound one,
      // such as Quit's, leaves the key at 0 here and is found through the item's accelerator
      // closures instead.
      gtk_accel_label_get_accel(GTK_ACCEL_LABEL(child), &key, &mods);  // shown only
      GList* closures = key ? nullptr : gtk_widget_list_accel_closures(item);
      for (GList* c = closures; c && !key; c = c->next) {
        auto* closure = static_cast<GClosure*>(c->data);
        GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
        GtkAccelKey* found = group ? gtk_accel_group_find(
                                         group, +[](GtkAccelKey*, GClosure* cl, gpointer data) -> gboolean {
                                           // The group is searched for the entry with this very
                                           // closure, which gives back the key and modifiers it
                                           // was registered with.
                                           return cl == data;
                                         },
                                         closure)
                                   : nullptr;
        if (found) {
          key = found->accel_key;
          mods = found->accel_mods;
        }
      }
      g_list_free(closures);
      if (key) {
        gchar* name = gtk_accelerator_name(key, mods);
        e["accel"] = name;
        g_free(name);
      }
    }
    if (sub) e["entries"] = describe(sub);
    out.push_back(std::move(e));
  }
  // Frees only the list; the children belong to the menu.
  g_list_free(children);
  return out;
}

// Depth first: a submenu's entries are searched before the items after it, and the first of
// several equal identifiers wins.
GtkWidget* find_item(GtkWidget* shell, std::string_view id) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l && !found; l = l->next) {
    auto* item = GTK_WIDGET(l->data);
    if (const char* own = item_id(item); own && id == own) found = item;
    else if (GTK_IS_MENU_ITEM(item))
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) found = find_item(sub, id);
  }
  g_list_free(children);
  return found;
}

}  // namespace

std::shared_ptr<menu::AppMenu> gtk_app_menu(App& app) { return std::make_shared<GtkAppMenu>(app); }

// Null when the main window is closed or no menu has been set. The pointer is borrowed from the
// window, so use it on the main thread only.
GtkWidget* menu_bar_of(App& app) {
  auto w = main_widgets(app);
  return w ? static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w->window), "ovek-menu-bar")) : nullptr;
}

}  // namespace shell::detail

namespace shell::testing {

std::expected<nlohmann::ordered_json, std::string> menu_facts(App& app) {
  return detail::call_on_main<nlohmann::ordered_json>([&app]() -> std::expected<nlohmann::ordered_json, std::string> {
    GtkWidget* bar = detail::menu_bar_of(app);
    // No menu gives a JSON null, which differs from both an empty bar's [] and an error from the
    // event loop.
    if (!bar) return nlohmann::ordered_json();
    return detail::describe(bar);
  });
}

std::expected<void, std::string> activate_menu_item(App& app, std::string_view id) {
  // Copied because the view may point into a buffer that the function run on the loop does not
  // own.
  std::string wanted(id);
  return detail::call_on_main<void>([&app, wanted]() -> std::expected<void, std::string> {
    GtkWidget* bar = detail::menu_bar_of(app);
    GtkWidget* item = bar ? detail::find_item(bar, wanted) : nullptr;
    if (!item) return std::unexpected("no menu item " + wanted);
    // Emits the same signal as a click, so on_item or on_check handles it with all their effects.
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return {};
  });
}

// Reads the GTK setting that set_theme writes, so it tells the theme in effect rather than the
// desktop's wish.
std::expected<bool, std::string> prefers_dark(App&) {
  return detail::call_on_main<bool>([]() -> std::expected<bool, std::string> {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return std::unexpected(std::string("no GTK settings"));
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark != FALSE;
  });
}

}  // namespace shell::testing
