/*
 * Turns the page's JSON arguments into a locale, a theme and a set of labels, builds the native
 * menu bar from them and reports chosen items back to the page. The readers hand back an error
 * text for values they reject, and sync_app_menu installs what they produced. Item ids tie the two
 * directions together: menu_bar writes them and menu_choice matches the same strings, so an id
 * changed in one place must be changed in the other.
 */
#include "app_menu.hpp"

#include "ovek/gcc_false_positives.hpp"

namespace tarnveil_desktop_lib::app_menu {
namespace {

using commands::CommandError;
using commands::Json;
namespace menu = shell::menu;

// A string is quoted in backticks and other JSON is dumped as it is: "fr" gives "unknown variant
// `fr`, expected `es` or `en`", while the number 3 gives "unknown variant 3, expected ...".
std::string unknown_variant(const Json& json, const char* expected) {
  // GCC 12 false positive on the operator+ (ovek/gcc_false_positives.hpp).
  OVEK_GCC_NO_WRESTRICT(std::string got = json.is_string() ? "`" + json.get<std::string>() + "`" : json.dump();)
  return "unknown variant " + got + ", expected " + expected;
}

// The key has to be spelled as in kLabelKeys; a misspelled one still compiles and gives the entry
// an empty label.
menu::Entry predefined(menu::Predefined kind, const MenuLabels& labels, std::string_view key) {
  return menu::PredefinedItem{kind, labels[key]};
}

}  // namespace

// The reference points into this object, so it must not be kept longer than the labels themselves.
const std::string& MenuLabels::operator[](std::string_view key) const {
  for (std::size_t i = 0; i < kLabelKeys.size(); ++i) {
    if (kLabelKeys[i] == key) return text[i];
  }
  // Static because a reference is returned: a plain local would be gone by the time the caller
  // reads it.
  static const std::string none;
  return none;
}

std::expected<Locale, std::string> read_locale(const Json& json) {
  // Comparing a number, null or object with a string is simply false, so wrong types reach the
  // error below without a type check of their own.
  if (json == "es") return Locale::Es;
  if (json == "en") return Locale::En;
  return std::unexpected(unknown_variant(json, "`es` or `en`"));
}

std::expected<ThemeChoice, std::string> read_theme(const Json& json) {
  if (json == "system") return ThemeChoice::System;
  if (json == "light") return ThemeChoice::Light;
  if (json == "dark") return ThemeChoice::Dark;
  return std::unexpected(unknown_variant(json, "one of `system`, `light`, `dark`"));
}

std::expected<MenuLabels, std::string> read_labels(const Json& json) {
  MenuLabels labels;
  if (json.is_array()) {
    // Checked before the loop so that json[i] stays in range. The 20 in the message is written by
    // hand and has to follow kLabelKeys.
    if (json.size() != kLabelKeys.size()) {
      return std::unexpected("invalid length " + std::to_string(json.size()) +
                             ", expected struct MenuLabels with 20 elements");
    }
    for (std::size_t i = 0; i < kLabelKeys.size(); ++i) {
      if (!json[i].is_string()) return std::unexpected("invalid type: expected a string");
      labels.text[i] = json[i].get<std::string>();
    }
    return labels;
  }
  if (!json.is_object()) return std::unexpected("invalid type: expected struct MenuLabels");
  // An empty string is an accepted label, so blank text cannot show that a key was absent; these
  // flags can.
  std::array<bool, 20> seen{};
  for (const auto& [key, value] : json.items()) {
    // The size serves as the "not found" mark: real positions run from 0 to 19, so 20 cannot be
    // one of them.
    std::size_t index = kLabelKeys.size();
    for (std::size_t i = 0; i < kLabelKeys.size(); ++i) {
      if (kLabelKeys[i] == key) index = i;
    }
    if (index == kLabelKeys.size()) return std::unexpected("unknown field `" + key + "`");
    if (seen[index]) return std::unexpected("duplicate field `" + key + "`");
    if (!value.is_string()) return std::unexpected("invalid type for `" + key + "`: expected a string");
    seen[index] = true;
    labels.text[index] = value.get<std::string>();
  }
  // Reports the first gap in kLabelKeys order: with both "edit" and "quit" absent, the error names
  // `quit`.
  for (std::size_t i = 0; i < kLabelKeys.size(); ++i) {
    if (!seen[i]) return std::unexpected("missing field `" + std::string(kLabelKeys[i]) + "`");
  }
  return labels;
}

std::vector<menu::Submenu> menu_bar(std::string_view product_name, Locale locale, const MenuLabels& labels) {
  using P = menu::Predefined;
  // The first submenu is titled with the product name, not with a label.
  menu::Submenu application{std::string(product_name),
                            {predefined(P::About, labels, "about"),
                             menu::Item{"update.check", labels["checkForUpdates"], "", true},
                             menu::Separator{},
                             menu::Item{"settings.open", labels["settings"], "<Control>comma", true},
                             menu::Separator{},
                             predefined(P::Services, labels, "services"),
                             menu::Separator{},
                             predefined(P::Hide, labels, "hide"),
                             predefined(P::HideOthers, labels, "hideOthers"),
                             predefined(P::ShowAll, labels, "showAll"),
                             menu::Separator{},
                             predefined(P::Quit, labels, "quit")}};
  menu::Submenu edit{labels["edit"],
                     {predefined(P::Undo, labels, "undo"), predefined(P::Redo, labels, "redo"),
                      menu::Separator{}, predefined(P::Cut, labels, "cut"),
                      predefined(P::Copy, labels, "copy"), predefined(P::Paste, labels, "paste"),
                      predefined(P::SelectAll, labels, "selectAll")}};
  // The language names are fixed texts, so they read the same in both locales. The tick follows
  // the locale argument, which means the bar has to be built again after a language change.
  menu::Submenu language{labels["language"],
                         {menu::CheckItem{"locale.es", "Español", locale == Locale::Es, true},
                          menu::CheckItem{"locale.en", "English", locale == Locale::En, true}}};
  menu::Submenu view{labels["view"], {std::move(language)}};
  menu::Submenu window{labels["window"],
                       {predefined(P::Minimize, labels, "minimize"), menu::Separator{},
                        predefined(P::CloseWindow, labels, "closeWindow")}};
  return {std::move(application), std::move(edit), std::move(view), std::move(window)};
}

// The menu goes in before the theme and is not rolled back, so an error from the theme step leaves
// the new menu in place.
commands::CommandResult<void> sync_app_menu(shell::App& app, Locale locale, ThemeChoice theme,
                                            const MenuLabels& labels) {
  auto native = app.menu();
  if (!native) return std::unexpected(CommandError::create("internal", "the application has no menu"));
  if (auto set = native->set_menu(menu_bar(app.context().product_name, locale, labels)); !set) {
    return std::unexpected(CommandError::create("internal", set.error()));
  }
  const menu::Theme applied = theme == ThemeChoice::Light  ? menu::Theme::Light
                              : theme == ThemeChoice::Dark ? menu::Theme::Dark
                                                           : menu::Theme::System;
  if (auto set = native->set_theme(applied); !set) {
    return std::unexpected(CommandError::create("internal", set.error()));
  }
  return {};
}

// The value carries the same code that read_locale accepts: "locale.en" gives
// {"kind":"locale","value":"en"}, and the page can send "en" straight back.
std::optional<Json> menu_choice(std::string_view item_id) {
  if (item_id == "settings.open") return Json{{"kind", "openSettings"}};
  if (item_id == "update.check") return Json{{"kind", "checkForUpdates"}};
  if (item_id == "locale.es") return Json{{"kind", "locale"}, {"value", "es"}};
  if (item_id == "locale.en") return Json{{"kind", "locale"}, {"value", "en"}};
  return std::nullopt;
}

void on_menu_event(shell::App& app, std::string_view item_id) {
  // Ids without a choice end here and no event is sent.
  auto choice = menu_choice(item_id);
  if (!choice) return;
  // Delivery is posted to the event loop and cannot fail here, so there is nothing to warn about.
  app.emit("app-menu", *choice);
}

}  // namespace tarnveil_desktop_lib::app_menu
