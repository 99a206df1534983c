/*
 * Checks how menu labels, locale and theme are read from JSON, how the menu bar is built from
 * them, and which JSON payload a chosen item yields. The label helpers build a valid input in
 * object or array form, and the failing cases are copies of it with one change. Menu trees are
 * compared as text: flatten turns the nested entries into one line each, and identifiers cuts
 * those lines down to kind and identifier. The texts derive from the keys, so a swapped or
 * misplaced label changes a line.
 */
#include "app_menu.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tarnveil_desktop_lib::app_menu;
using tarnveil_desktop_lib::commands::Json;
namespace menu = shell::menu;

// Each label is its own key in capitals, so a label under the wrong key shows.
Json labels_object() {
  // The keys come from kLabelKeys, so a key added there is covered here without an edit. For
  // example `selectAll` gets the text `SELECTALL`.
  Json o = Json::object();
  for (auto key : kLabelKeys) {
    std::string text(key);
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    o[std::string(key)] = text;
  }
  return o;
}

// The array form has no keys, so a label is known by its position alone. The values are taken in
// the iteration order of the object, which was filled in kLabelKeys order.
Json labels_array() {
  Json a = Json::array();
  const Json o = labels_object();
  for (const auto& [key, value] : o.items()) a.push_back(value);
  return a;
}

// For input that must be accepted. A refusal is recorded with its error text and default labels
// are returned, because the ASSERT macros cannot be used in a function that returns a value.
MenuLabels labels(const Json& json) {
  auto read = read_labels(json);
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
  return read ? *read : MenuLabels{};
}

TEST(MenuArguments, LocaleAndThemeReadOnlyTheirExactNames) {
  // An empty optional marks a value that must be refused. The near misses cover case, a trailing
  // space, the empty string and JSON that is not a string.
  struct Row {
    Json json;
    std::optional<Locale> locale;
  };
  const Row locales[] = {{"es", Locale::Es}, {"en", Locale::En}, {"fr", {}}, {"ES", {}},
                         {"en ", {}},        {"", {}},           {1, {}},    {nullptr, {}}};
  for (const auto& row : locales) {
    auto read = read_locale(row.json);
    if (row.locale) {
      ASSERT_TRUE(read.has_value()) << row.json;
      EXPECT_EQ(*read, *row.locale);
    } else {
      ASSERT_FALSE(read.has_value()) << row.json;
      // Only the common tail is compared, since the refused rows also hold a number and null. The
      // full text is pinned for `fr` below.
      EXPECT_NE(read.error().find("expected `es` or `en`"), std::string::npos) << read.error();
    }
  }
  EXPECT_EQ(read_locale("fr").error(), "unknown variant `fr`, expected `es` or `en`");

  struct ThemeRow {
    Json json;
    std::optional<ThemeChoice> theme;
  };
  const ThemeRow themes[] = {{"system", ThemeChoice::System}, {"light", ThemeChoice::Light},
                             {"dark", ThemeChoice::Dark},     {"Dark", {}},
                             {"auto", {}},                    {true, {}}};
  for (const auto& row : themes) {
    auto read = read_theme(row.json);
    // Stops the test on a mismatch, so the dereference below runs only when a value was read.
    ASSERT_EQ(read.has_value(), row.theme.has_value()) << row.json;
    if (row.theme) {
      EXPECT_EQ(*read, *row.theme);
    }
  }
  EXPECT_EQ(read_theme("auto").error(), "unknown variant `auto`, expected one of `system`, `light`, `dark`");
}

TEST(MenuArguments, LabelsAreStrictInBothForms) {
  // Every key lands under its own name, in the object and in the array form.
  for (const Json& form : {labels_object(), labels_array()}) {
    auto read = labels(form);
    EXPECT_EQ(read["about"], "ABOUT");
    EXPECT_EQ(read["checkForUpdates"], "CHECKFORUPDATES");
    EXPECT_EQ(read["selectAll"], "SELECTALL");
    EXPECT_EQ(read["closeWindow"], "CLOSEWINDOW");
  }
  Json empty_texts = labels_object();
  // The loop writes through a reference into the object. An empty text is accepted: a label must
  // be present and be a string, but may have no characters.
  for (auto& [key, value] : empty_texts.items()) value = "";
  EXPECT_TRUE(read_labels(empty_texts).has_value());

  struct Row {
    const char* what;
    Json json;
    const char* error;
  };
  // Each bad input starts from a full valid set and changes one thing, so the error can come only
  // from that change.
  Json missing = labels_object();
  missing.erase("closeWindow");
  Json extra = labels_object();
  extra["fullscreen"] = "Full screen";
  Json not_string = labels_object();
  not_string["copy"] = 3;
  Json null_value = labels_object();
  null_value["quit"] = nullptr;
  // A repeated member cannot come out of the parser; build one by hand.
  Json duplicate = labels_object();
  // Appending to the underlying container skips the key lookup of operator[], which would
  // overwrite the first `copy` instead of adding a second one.
  duplicate.get_ref<Json::object_t&>().push_back({"copy", "Copy again"});
  Json short_array = labels_array();
  // Twenty labels less one gives the 19 in the expected message; the next case adds one to reach
  // 21. The length must match exactly in both directions.
  short_array.erase(short_array.end() - 1);
  Json long_array = labels_array();
  long_array.push_back("extra");
  Json array_number = labels_array();
  // The expected error for a bad array element names no field, while the same fault in an object
  // names its key.
  array_number[4] = false;
  const Row rows[] = {
      {"missing closeWindow", missing, "missing field `closeWindow`"},
      {"extra key", extra, "unknown field `fullscreen`"},
      {"number value", not_string, "invalid type for `copy`: expected a string"},
      {"null value", null_value, "invalid type for `quit`: expected a string"},
      {"duplicate", duplicate, "duplicate field `copy`"},
      {"19 strings", short_array, "invalid length 19, expected struct MenuLabels with 20 elements"},
      {"21 strings", long_array, "invalid length 21, expected struct MenuLabels with 20 elements"},
      {"array with a boolean", array_number, "invalid type: expected a string"},
      {"empty object", Json::object(), "missing field `about`"},
      {"a string", "labels", "invalid type: expected struct MenuLabels"},
      {"null", nullptr, "invalid type: expected struct MenuLabels"},
  };
  // The texts are compared whole, so a change of wording in read_labels must be made here too. The
  // empty object reports `about`, one missing field rather than a list of them.
  for (const auto& row : rows) {
    auto read = read_labels(row.json);
    ASSERT_FALSE(read.has_value()) << row.what;
    EXPECT_EQ(read.error(), row.error) << row.what;
  }
}

// One line per entry: path, kind, identifier, text, check mark, accelerator.
void flatten(const std::vector<menu::Entry>& entries, const std::string& path, std::vector<std::string>& out) {
  // Indexed by the numeric value of the predefined kind, so the order must match the enumerators.
  // A kind added to the enumeration needs its name at the same position.
  static const char* names[] = {"About", "Services", "Hide", "HideOthers", "ShowAll", "Quit", "Undo", "Redo",
                                "Cut", "Copy", "Paste", "SelectAll", "Minimize", "CloseWindow", "Fullscreen"};
  for (const auto& entry : entries) {
    if (auto* i = std::get_if<menu::Item>(&entry)) {
      // The accelerator and the word `disabled` are added only when they apply, so a plain enabled
      // item ends at its quoted text.
      out.push_back(path + "item " + i->id + " '" + i->text + "'" + (i->accelerator.empty() ? "" : " " + i->accelerator) +
                    (i->enabled ? "" : " disabled"));
    } else if (auto* c = std::get_if<menu::CheckItem>(&entry)) {
      out.push_back(path + "check " + c->id + " '" + c->text + "'" + (c->checked ? " checked" : "") +
                    (c->enabled ? "" : " disabled"));
    } else if (std::holds_alternative<menu::Separator>(entry)) {
      out.push_back(path + "---");
    } else if (auto* p = std::get_if<menu::PredefinedItem>(&entry)) {
      out.push_back(path + names[static_cast<int>(p->kind)] + " '" + p->text + "'");
    } else {
      // The last alternative is taken with std::get, which throws if the entry is none of the
      // kinds handled above, so a new kind cannot pass unnoticed.
      const auto& s = std::get<menu::Submenu>(entry);
      out.push_back(path + "submenu '" + s.text + "'");
      // The submenu's text becomes part of the path of its children. VIEW holding LANGUAGE gives
      // lines that start with `VIEW/LANGUAGE/`.
      flatten(s.entries, path + s.text + "/", out);
    }
  }
}

// Each top-level submenu is wrapped as a single entry, so the recursive overload also writes its
// own `submenu` line before its contents.
std::vector<std::string> flatten(const std::vector<menu::Submenu>& bar) {
  std::vector<std::string> out;
  for (const auto& s : bar) flatten({menu::Entry(s)}, "", out);
  return out;
}

TEST(MenuBar, FourSubmenusInOrderWithTheirLabelsAndIdentifiers) {
  // The order and the separators count as well as the texts. `Ovek` comes from the first argument
  // of menu_bar, and the two language names stay in their own language instead of coming from the
  // labels.
  const std::vector<std::string> expected = {
      "submenu 'Ovek'",
      "Ovek/About 'ABOUT'",
      "Ovek/item update.check 'CHECKFORUPDATES'",
      "Ovek/---",
      "Ovek/item settings.open 'SETTINGS' <Control>comma",
      "Ovek/---",
      "Ovek/Services 'SERVICES'",
      "Ovek/---",
      "Ovek/Hide 'HIDE'",
      "Ovek/HideOthers 'HIDEOTHERS'",
      "Ovek/ShowAll 'SHOWALL'",
      "Ovek/---",
      "Ovek/Quit 'QUIT'",
      "submenu 'EDIT'",
      "EDIT/Undo 'UNDO'",
      "EDIT/Redo 'REDO'",
      "EDIT/---",
      "EDIT/Cut 'CUT'",
      "EDIT/Copy 'COPY'",
      "EDIT/Paste 'PASTE'",
      "EDIT/SelectAll 'SELECTALL'",
      "submenu 'VIEW'",
      "VIEW/submenu 'LANGUAGE'",
      "VIEW/LANGUAGE/check locale.es 'Español' checked",
      "VIEW/LANGUAGE/check locale.en 'English'",
      "submenu 'WINDOW'",
      "WINDOW/Minimize 'MINIMIZE'",
      "WINDOW/---",
      "WINDOW/CloseWindow 'CLOSEWINDOW'",
  };
  EXPECT_EQ(flatten(menu_bar("Ovek", Locale::Es, labels(labels_object()))), expected);
}

// The pointers refer into the given bar, so the caller must keep it in a variable while using
// them.
std::vector<const menu::CheckItem*> checks(const std::vector<menu::Submenu>& bar) {
  std::vector<const menu::CheckItem*> out;
  // A std::function is used so that the lambda can call itself for nested submenus; the check
  // items sit one level below VIEW.
  std::function<void(const std::vector<menu::Entry>&)> walk = [&](const std::vector<menu::Entry>& entries) {
    for (const auto& e : entries) {
      if (auto* c = std::get_if<menu::CheckItem>(&e)) out.push_back(c);
      if (auto* s = std::get_if<menu::Submenu>(&e)) walk(s->entries);
    }
  };
  for (const auto& s : bar) walk(s.entries);
  return out;
}

std::vector<std::string> identifiers(const std::vector<menu::Submenu>& bar) {
  std::vector<std::string> out;
  for (const auto& line : flatten(bar)) {
    // "item x" and "check x" lines carry an identifier; keep kind and identifier only.
    auto slash = line.rfind('/');
    // Drops the path up to the last slash: `VIEW/LANGUAGE/check locale.es 'Español' checked` ends
    // as `check locale.es`. This relies on item texts without a slash.
    auto rest = line.substr(slash == std::string::npos ? 0 : slash + 1);
    if (rest.starts_with("item ") || rest.starts_with("check ")) out.push_back(rest.substr(0, rest.find(" '")));
  }
  return out;
}

TEST(MenuBar, ExactlyTheLocaleIsCheckedAndIdentifiersDoNotFollowTheLabels) {
  const MenuLabels first = labels(labels_object());
  Json other = labels_object();
  // Puts an x before every label, so the second set differs from the first in each text.
  for (auto& [key, value] : other.items()) value = "x" + value.get<std::string>();
  const MenuLabels second = labels(other);
  struct Row {
    Locale locale;
    const char* checked;
  };
  for (const Row& row : {Row{Locale::Es, "locale.es"}, Row{Locale::En, "locale.en"}}) {
    for (const MenuLabels* l : {&first, &second}) {
      auto bar = menu_bar("Ovek", row.locale, *l);
      auto found = checks(bar);
      ASSERT_EQ(found.size(), 2u);
      int checked = 0;
      for (auto* c : found) {
        // A true flag adds one, so the sum proves that one item is checked, while the next line
        // proves that it is the right one.
        checked += c->checked;
        EXPECT_EQ(c->checked, c->id == row.checked) << c->id;
      }
      EXPECT_EQ(checked, 1);
    }
  }
  // Both the locale and the labels differ between the two bars, so equal identifiers show that
  // they depend on neither.
  auto a = menu_bar("Ovek", Locale::Es, first);
  auto b = menu_bar("Ovek", Locale::En, second);
  EXPECT_EQ(identifiers(a), identifiers(b));
  EXPECT_EQ(identifiers(a), (std::vector<std::string>{"item update.check", "item settings.open",
                                                      "check locale.es", "check locale.en"}));
  // Guards the comparison above: the bars do differ in text, so the equal identifiers are not the
  // result of equal input.
  EXPECT_NE(flatten(a), flatten(b));
  EXPECT_EQ(b[1].text, "xEDIT");
}

TEST(MenuChoice, PayloadsOfTheCustomItemsOnly) {
  struct Row {
    const char* id;
    const char* payload;  // nullptr: no event
  };
  // Identifiers must match in full. One letter short, one letter too many and a capital at the
  // start all give no event, as do the predefined items.
  const Row rows[] = {
      {"settings.open", R"({"kind":"openSettings"})"},
      {"update.check", R"({"kind":"checkForUpdates"})"},
      {"locale.es", R"({"kind":"locale","value":"es"})"},
      {"locale.en", R"({"kind":"locale","value":"en"})"},
      {"predefined:About", nullptr},
      {"predefined:Quit", nullptr},
      {"predefined:Copy", nullptr},
      {"predefined:CloseWindow", nullptr},
      {"settings.ope", nullptr},
      {"settings.openx", nullptr},
      {"Locale.en", nullptr},
      {"", nullptr},
  };
  for (const auto& row : rows) {
    auto choice = menu_choice(row.id);
    if (row.payload) {
      ASSERT_TRUE(choice.has_value()) << row.id;
      // The dumped text is compared, so the order of the members matters too.
      EXPECT_EQ(choice->dump(), row.payload) << row.id;
    } else {
      EXPECT_FALSE(choice.has_value()) << row.id;
    }
  }
}

}  // namespace
