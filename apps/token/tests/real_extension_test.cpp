// The built extension as the host sees it: its bundle description, its one exported symbol,
// the driver it makes through the framework's loader.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "tk/extension.hpp"

namespace {

// The description is read first, without loading any code, and then the bundle is loaded. The
// driver's class name has to equal the principal class in the description. The ASSERTs guard the
// dereferences that follow them.
TEST(ExtensionBundle, DescriptionAndDriver) {
  auto description = tk::read_extension_description(TOKEN_APPEX);
  ASSERT_TRUE(description.has_value()) << description.error();
  EXPECT_EQ(description->bundle_identifier, "com.velmora.tarnveil.token");
  EXPECT_EQ(description->extension_point, "com.apple.ctk-tokens");
  EXPECT_EQ(description->principal_class, "TarnveilTokenDriver");
  EXPECT_EQ(description->token_class_id, "com.velmora.tarnveil.token");
  EXPECT_EQ(description->executable, "TarnveilToken");

  auto extension = tk::Extension::load(TOKEN_APPEX);
  ASSERT_TRUE(extension.has_value()) << extension.error();
  ASSERT_TRUE((*extension)->driver());
  EXPECT_EQ((*extension)->driver()->class_name(), "TarnveilTokenDriver");
  // The class look-up answers the archived operation's class too, and nothing else.
  auto* lookup = (*extension)->class_lookup();
  EXPECT_NE(lookup("DniePINAuthOperation"), nullptr);
  EXPECT_EQ(lookup("DnieToken"), nullptr);
  // A null name gets a null answer instead of a crash.
  EXPECT_EQ(lookup(nullptr), nullptr);

  // No reader of that name: the driver makes no token (whatever PC/SC has).
  auto token = (*extension)->driver()->create_token(std::make_shared<tk::SmartCard>("No Such Reader 99"));
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error(), tk::Error(tk::ErrorCode::TokenNotFound));
}

TEST(ExtensionBundle, ExportsOnlyTheEntryPoint) {
  const std::string object = std::string(TOKEN_APPEX) + "/Contents/MacOS/TarnveilToken";
  // The -D option lists the dynamic symbols, which are what other objects can link to, and
  // --defined-only drops those the object merely imports.
  const testkit::Ran nm = testkit::run_shell("nm -D --defined-only " + testkit::shell_quote(object));
  ASSERT_EQ(nm.status, 0);
  std::vector<std::string> symbols;
  std::istringstream lines(nm.output);
  // The name is what follows the last space, so "0000000000001139 T tk_extension_class" gives
  // "tk_extension_class". On a line without a space, rfind returns npos, and adding 1 wraps to 0,
  // which keeps the whole line.
  for (std::string s; std::getline(lines, s);) symbols.push_back(s.substr(s.rfind(' ') + 1));
  EXPECT_EQ(symbols, std::vector<std::string>{"tk_extension_class"});

  // RTLD_NOLOAD gives a handle only if the object is already in the process, as it may be after
  // the test above. Otherwise it is loaded here, and RTLD_NODELETE keeps it mapped after dlclose.
  // Both ways add a reference, so the single dlclose balances either.
  void* handle = dlopen(object.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) handle = dlopen(object.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(dlsym(handle, "tk_extension_class"), nullptr);
  dlclose(handle);
}

TEST(ExtensionBundle, RefusesBadDescriptions) {
  namespace fs = std::filesystem;
  const testkit::TempDir tmp("tk-bad-appex");
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "Contents");
  // Each row carries one defect. The second and fourth name the extension point "p", so the class
  // id they lack is not what they test.
  const std::pair<const char*, const char*> rows[] = {
      {"not json", "no JSON"},
      {R"({"CFBundleIdentifier":"x","CFBundleExecutable":"../evil","CFBundleShortVersionString":"1",
          "NSExtension":{"NSExtensionPointIdentifier":"p","NSExtensionPrincipalClass":"C"}})", "path in executable"},
      {R"({"CFBundleIdentifier":"x","CFBundleExecutable":"e","CFBundleShortVersionString":"1",
          "NSExtension":{"NSExtensionPointIdentifier":"com.apple.ctk-tokens","NSExtensionPrincipalClass":"C"}})",
       "token driver without class id"},
      {R"({"CFBundleExecutable":"e","CFBundleShortVersionString":"1",
          "NSExtension":{"NSExtensionPointIdentifier":"p","NSExtensionPrincipalClass":"C"}})", "no identifier"},
  };
  for (auto [text, why] : rows) {
    // Mode "w" empties the file, so each row replaces the one before.
    FILE* f = fopen((dir / "Contents/Info.json").c_str(), "w");
    fputs(text, f);
    fclose(f);
    // The reader is checked apart from the loader because the folder holds no executable, so a
    // failed load alone would not show that the description was refused.
    EXPECT_FALSE(tk::read_extension_description(dir).has_value()) << why;
    EXPECT_FALSE(tk::Extension::load(dir).has_value()) << why;
  }
}

}  // namespace
