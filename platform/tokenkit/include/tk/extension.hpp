#pragma once
// Extensions: how one is laid out, the one symbol it exports, and the loader.
//
// An extension is a folder "<Name>.appex" holding
//   Contents/Info.json          its description (below)
//   Contents/MacOS/<executable> the shared object
// The description is a JSON object:
//   "CFBundleIdentifier"          text, the extension's identifier
//   "CFBundleExecutable"          text, the shared object's file name in Contents/MacOS
//   "CFBundleShortVersionString"  text, its version
//   "NSExtension": {
//     "NSExtensionPointIdentifier": "com.apple.ctk-tokens" for a token driver,
//     "NSExtensionPrincipalClass":  the driver's class name,
//     "NSExtensionAttributes": { "com.apple.ctk.class-id": the token class identifier,
//                                "com.apple.ctk.token-type": "smartcard" } }
//
// The shared object exports exactly one symbol, the class look-up that stands in for the
// program entry of an app extension:
//
//   extern "C" const tk::ClassInfo* tk_extension_class(const char* name);
//
// It returns the class of that name (the principal class, and every class the framework
// may unarchive), or null; it never throws. The host calls it with the principal class's
// name and makes the driver with ClassInfo::create. Objects an extension made hold code of
// that shared object, so an extension is never unloaded (RTLD_NODELETE).

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "tk/export.hpp"
#include "tk/object.hpp"
#include "tk/token.hpp"

#define TK_EXTENSION_ENTRY_POINT "tk_extension_class"

namespace tk {

inline constexpr const char* kExtensionEntryPoint = TK_EXTENSION_ENTRY_POINT;
inline constexpr const char* kTokenExtensionPoint = "com.apple.ctk-tokens";
inline constexpr const char* kDescriptionFile = "Contents/Info.json";

struct ExtensionDescription {
  std::string bundle_identifier;
  std::string executable;
  std::string version;
  std::string extension_point;
  std::string principal_class;
  std::string token_class_id;  // empty when the description gives none
};

// Reads and checks <folder>/Contents/Info.json (every member above present and a text;
// the class-id only for token drivers). The error is a short reason.
TK_API std::expected<ExtensionDescription, std::string> read_extension_description(
    const std::filesystem::path& folder);

class TK_API Extension {
 public:
  // Reads the description, loads the shared object, registers its classes for the
  // unarchiver and makes the principal class's object. For a token extension the principal
  // object must be a SmartCardTokenDriver.
  static std::expected<std::shared_ptr<Extension>, std::string> load(const std::filesystem::path& folder);

  const std::filesystem::path& folder() const { return folder_; }
  const ExtensionDescription& description() const { return description_; }
  // The principal object: the driver of a token extension (null for another kind).
  const std::shared_ptr<SmartCardTokenDriver>& driver() const { return driver_; }
  ClassLookup* class_lookup() const { return lookup_; }

  Extension(std::filesystem::path folder, ExtensionDescription description, ClassLookup* lookup,
            std::shared_ptr<SmartCardTokenDriver> driver);  // use load

 private:
  std::filesystem::path folder_;
  ExtensionDescription description_;
  ClassLookup* lookup_;
  std::shared_ptr<SmartCardTokenDriver> driver_;
};

}  // namespace tk
