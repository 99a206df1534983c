/*
 * Loads an extension folder in steps, each of which can end the load with a short text reason. The
 * JSON description is read and checked first, and it names the shared object to open and the
 * principal class to ask for. The look-up function found in that object yields the class, whose
 * plain initialiser makes the driver of a token extension. The classes reach the unarchiver's
 * registry only once all of this has succeeded.
 */
#include "tk/extension.hpp"

#include <dlfcn.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace tk {
namespace {

using nlohmann::json;

// A missing member and one that is not a text look the same to the caller.
std::optional<std::string> text_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::expected<ExtensionDescription, std::string> read_extension_description(const std::filesystem::path& folder) {
  std::ifstream in(folder / kDescriptionFile, std::ios::binary);
  if (!in) return std::unexpected("no description");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected("description is not a JSON object");

  ExtensionDescription d;
  auto id = text_member(doc, "CFBundleIdentifier");
  auto exe = text_member(doc, "CFBundleExecutable");
  auto version = text_member(doc, "CFBundleShortVersionString");
  if (!id || id->empty()) return std::unexpected("no CFBundleIdentifier");
  // The name is joined to Contents/MacOS, so it must be a single path component: "Driver" passes,
  // while "../Driver" and ".." are refused.
  if (!exe || exe->empty() || exe->find('/') != std::string::npos || *exe == "." || *exe == "..") {
    return std::unexpected("bad CFBundleExecutable");
  }
  if (!version) return std::unexpected("no CFBundleShortVersionString");
  auto ext = doc.find("NSExtension");
  if (ext == doc.end() || !ext->is_object()) return std::unexpected("no NSExtension");
  auto point = text_member(*ext, "NSExtensionPointIdentifier");
  auto principal = text_member(*ext, "NSExtensionPrincipalClass");
  if (!point || point->empty()) return std::unexpected("no NSExtensionPointIdentifier");
  if (!principal || principal->empty()) return std::unexpected("no NSExtensionPrincipalClass");
  d.bundle_identifier = *id;
  d.executable = *exe;
  d.version = *version;
  d.extension_point = *point;
  d.principal_class = *principal;
  if (auto attrs = ext->find("NSExtensionAttributes"); attrs != ext->end() && attrs->is_object()) {
    if (auto cls = text_member(*attrs, "com.apple.ctk.class-id")) d.token_class_id = *cls;
  }
  // The class-id is optional for other extension points, but a token's identifier is built from
  // it, so a token driver without one is refused.
  if (d.extension_point == kTokenExtensionPoint && d.token_class_id.empty()) {
    return std::unexpected("no com.apple.ctk.class-id");
  }
  return d;
}

Extension::Extension(std::filesystem::path folder, ExtensionDescription description, ClassLookup* lookup,
                     std::shared_ptr<SmartCardTokenDriver> driver)
    : folder_(std::move(folder)), description_(std::move(description)), lookup_(lookup), driver_(std::move(driver)) {}

std::expected<std::shared_ptr<Extension>, std::string> Extension::load(const std::filesystem::path& folder) {
  auto description = read_extension_description(folder);
  if (!description) return std::unexpected(description.error());
  const auto object_path = folder / "Contents" / "MacOS" / description->executable;
  // RTLD_NOW resolves every function at once, so an unresolved symbol fails here and not at a
  // later call. RTLD_LOCAL keeps the object's symbols out of the look-ups of libraries loaded
  // after it.
  void* handle = dlopen(object_path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected(std::string("cannot load the extension: ") + (why ? why : "unknown"));
  }
  auto* lookup = reinterpret_cast<ClassLookup*>(dlsym(handle, kExtensionEntryPoint));
  if (lookup == nullptr) {
    dlclose(handle);
    return std::unexpected("no " TK_EXTENSION_ENTRY_POINT " in the extension");
  }
  const ClassInfo* principal = lookup(description->principal_class.c_str());
  if (principal == nullptr || principal->create == nullptr) {
    dlclose(handle);
    return std::unexpected("the extension has no class " + description->principal_class);
  }
  std::shared_ptr<SmartCardTokenDriver> driver;
  if (description->extension_point == kTokenExtensionPoint) {
    // The cast gives null both when the initialiser returns null and when the object is of another
    // class. For other extension points the initialiser must exist but is not run.
    driver = std::dynamic_pointer_cast<SmartCardTokenDriver>(principal->create());
    if (!driver) {
      dlclose(handle);  // RTLD_NODELETE keeps it mapped; objects already made stay valid
      return std::unexpected("the principal class is not a smart-card token driver");
    }
  }
  // Done last, so a load that failed above leaves no look-up registered.
  register_class_lookup(lookup);
  return std::make_shared<Extension>(folder, std::move(*description), lookup, std::move(driver));
}

}  // namespace tk
