// The shell's windows: a GTK window per configured window, its page area and web view, and
// the thread-safe handle on it.
#include "app_impl.hpp"
#include "main_thread.hpp"
#include "menu_gtk.hpp"

namespace shell::detail {

// The closed check runs inside the main-thread call, the thread on which the window is destroyed,
// so window_ cannot go away between the check and its use.
std::expected<bool, std::string> GtkWindowBackend::is_visible() {
  return call_on_main<bool>([this]() -> std::expected<bool, std::string> {
    if (closed_) return std::unexpected(std::string("the window is closed"));
    return gtk_widget_get_visible(window_) != FALSE;
  });
}

std::expected<void, std::string> GtkWindowBackend::show() {
  return call_on_main<void>([this]() -> std::expected<void, std::string> {
    if (closed_) return std::unexpected(std::string("the window is closed"));
    // Shows the children too: a window configured as not visible has not had its page area and web
    // view shown yet.
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  });
}

namespace {

// The page area: exactly the configured size, at least. The web view asks for its page's
// content height as its natural height, and a window that cannot be resized takes its child's
// natural size, so the view alone would size the window after whatever the page laid out.
struct OvekPageArea {
  // GObject casts between the instance and its parent type, so the parent must stay the first
  // member.
  GtkBin parent;
  int width;
  int height;
};
struct OvekPageAreaClass {
  GtkBinClass parent_class;
};

// Generates ovek_page_area_get_type and expects the init and class_init functions under exactly
// this prefix.
G_DEFINE_TYPE(OvekPageArea, ovek_page_area, GTK_TYPE_BIN)

void ovek_page_area_init(OvekPageArea* self) {
  // The area has no GdkWindow of its own and uses its parent's.
  gtk_widget_set_has_window(GTK_WIDGET(self), FALSE);
  self->width = 0;
  self->height = 0;
}

OvekPageArea* page_area(GtkWidget* widget) {
  return G_TYPE_CHECK_INSTANCE_CAST(widget, ovek_page_area_get_type(), OvekPageArea);
}

void page_area_width(GtkWidget* widget, int* minimum, int* natural) {
  *minimum = *natural = page_area(widget)->width;
}
void page_area_height(GtkWidget* widget, int* minimum, int* natural) {
  *minimum = *natural = page_area(widget)->height;
}
// GTK may ask for one dimension given the other. The configured size is fixed, so both such forms
// ignore the given value.
void page_area_width_for_height(GtkWidget* widget, int, int* minimum, int* natural) {
  page_area_width(widget, minimum, natural);
}
void page_area_height_for_width(GtkWidget* widget, int, int* minimum, int* natural) {
  page_area_height(widget, minimum, natural);
}
// The configured size is only a minimum: when the window is larger, the web view is given the
// whole allocation, not the configured size.
void page_area_allocate(GtkWidget* widget, GtkAllocation* allocation) {
  gtk_widget_set_allocation(widget, allocation);
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  if (child && gtk_widget_get_visible(child)) {
    // The child's own size is asked for first, as GTK expects of every allocation.
    int min = 0, nat = 0;
    gtk_widget_get_preferred_width(child, &min, &nat);
    gtk_widget_get_preferred_height_for_width(child, allocation->width, &min, &nat);
    gtk_widget_size_allocate(child, allocation);
  }
}

// These replace the handlers inherited from GtkBin, which would pass on the child's natural size.
void ovek_page_area_class_init(OvekPageAreaClass* klass) {
  auto* widget = GTK_WIDGET_CLASS(klass);
  widget->get_preferred_width = page_area_width;
  widget->get_preferred_height = page_area_height;
  widget->get_preferred_width_for_height = page_area_width_for_height;
  widget->get_preferred_height_for_width = page_area_height_for_width;
  widget->size_allocate = page_area_allocate;
}

// The new widget carries a floating reference, which the container it is added to takes over.
GtkWidget* new_page_area(int width, int height) {
  auto* area = static_cast<OvekPageArea*>(g_object_new(ovek_page_area_get_type(), nullptr));
  area->width = width;
  area->height = height;
  gtk_widget_set_size_request(GTK_WIDGET(area), width, height);  // also while hidden
  return GTK_WIDGET(area);
}

// With GDK_FUNC_ALL set, the other bits name what is taken away, so moving, minimizing and closing
// stay. This runs on "realize" because the GdkWindow does not exist before then.
void forbid_maximize(GtkWidget* widget, gpointer) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk)
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE |
                                                            GDK_FUNC_RESIZE));
}

// The entry stays in the map and is only marked closed, so handles still held elsewhere get an
// error instead of a dead widget. Entries closed earlier return null from window() and cannot
// match.
void on_destroy(GtkWidget* widget, gpointer data) {
  auto* app = static_cast<App*>(data);
  std::lock_guard lock(app->impl().mutex);
  for (auto& [label, b] : app->impl().windows)
    if (b->window() == widget) b->mark_closed();
}

}  // namespace

void create_window(App& app, const WindowConfig& cfg) {
  auto& impl = app.impl();
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, impl.options.inspector);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The web context, content manager and automation flag can only be given at construction, hence
  // g_object_new with properties instead of setters afterwards.
  GtkWidget* view_widget = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context, "user-content-manager", ucm,
      "settings", settings, "is-controlled-by-automation", impl.options.automation ? TRUE : FALSE,
      nullptr));
  g_object_unref(settings);
  auto* view = WEBKIT_WEB_VIEW(view_widget);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
  gtk_window_set_resizable(GTK_WINDOW(window), cfg.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), cfg.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), cfg.closable);
  gtk_window_set_accept_focus(GTK_WINDOW(window), cfg.focus);
  const Icon& icon = impl.context.icon;
  // The pixbuf reads the icon's bytes in place, four per pixel, so a 32 by 32 icon must hold
  // exactly 4096. Nothing is copied here, so the context's icon must outlive the pixbuf that the
  // window keeps.
  if (icon.width > 0 && icon.rgba.size() == static_cast<size_t>(icon.width * icon.height * 4)) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 icon.width, icon.height, icon.width * 4,
                                                 nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }
  // Connected before the window can be shown, since showing it is what realizes it.
  if (!cfg.maximizable) g_signal_connect(window, "realize", G_CALLBACK(forbid_maximize), nullptr);
  // The menu bar, once the page sets one, goes above the page area, which keeps its size.
  GtkWidget* area = new_page_area(cfg.width, cfg.height);
  gtk_container_add(GTK_CONTAINER(area), view_widget);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Packed from the end and expanding, so that a bar packed from the start later lands above it
  // and the area takes the remaining height.
  gtk_box_pack_end(GTK_BOX(box), area, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  // main_widgets finds the box again under this key, so both must use the same string.
  g_object_set_data(G_OBJECT(window), "ovek-box", box);
  if (impl.gtk_app) gtk_window_set_application(GTK_WINDOW(window), impl.gtk_app);

  auto backend = std::make_shared<GtkWindowBackend>(cfg.label, window, view, cfg.maximizable);
  {
    // The lock covers the insertion alone. on_destroy takes the same mutex, so no window should be
    // destroyed while it is held.
    std::lock_guard lock(impl.mutex);
    impl.windows.emplace(cfg.label, backend);
  }
  // Only the main window's page gets the command channel at all.
  if (cfg.label == "main") connect_bridge(app, ucm, backend);
  // The view holds its own reference. Ours is kept until here because connect_bridge still uses
  // the manager.
  g_object_unref(ucm);
  guard_view(view);
  // Swapped, so the window and not the view is what gets destroyed when the page closes itself.
  // That then leads to on_destroy.
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  // The handler keeps a plain pointer to the app, which must therefore outlive the window.
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &app);

  // "index.html" loads the bare origin, while a page such as "about.html" gives the origin
  // followed by "/about.html".
  std::string url = std::string(kOrigin);
  if (cfg.url != "index.html") url += "/" + cfg.url;
  webkit_web_view_load_uri(view, url.c_str());
  if (cfg.visible) gtk_widget_show_all(window);
}

// Gives none both before the main window exists and after it is closed, so callers must ask again
// each time rather than keep the widgets.
std::optional<MainWidgets> main_widgets(App& app) {
  auto main = app.get_window("main");
  if (!main) return std::nullopt;
  auto backend = gtk_backend(*main);
  GtkWidget* window = backend->window();
  if (!window) return std::nullopt;
  auto* box = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), "ovek-box"));
  return MainWidgets{GTK_WINDOW(window), GTK_BOX(box), backend->view()};
}

}  // namespace shell::detail
