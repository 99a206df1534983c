// pluginkit: registers extension folders, elects them for use or not, and lists them.
//
//   pluginkit -a <folder>...                   register from each folder's Contents/Info.json
//   pluginkit -r <folder>...                   unregister what was registered from each folder
//   pluginkit -e use|ignore -i <identifier>    elect every plug-in with that identifier
//   pluginkit -m [-p <extension point>] [-i <identifier>]
//                                              one line per plug-in: flag, identifier, tab,
//                                              "(version)", tab, path
//
// The registry is OVEK_PLUGIN_REGISTRY, else "plugins.json" in the application data folder.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ovek/gcc_false_positives.hpp"
#include "ovek_system/plugin_registry.hpp"

namespace plugins = ovek_system::plugins;

namespace {

int usage() {
  std::fputs(
      "usage: pluginkit -a <folder>...\n"
      "       pluginkit -r <folder>...\n"
      "       pluginkit -e use|ignore -i <identifier>\n"
      "       pluginkit -m [-p <extension point>] [-i <identifier>]\n",
      stderr);
  return 2;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "pluginkit: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> add;
  std::string mode, election, identifier, point;
  bool have_identifier = false, have_point = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (arg == "-a" || arg == "-r") {
      const std::string m = arg.substr(1);
      if (!mode.empty() && mode != m) return usage();
      mode = m;
      // Every following argument up to the next option is a folder.
      while (i + 1 < argc && argv[i + 1][0] != '-') add.emplace_back(argv[++i]);
    } else if (arg == "-e") {
      if (!mode.empty() || !value(election)) return usage();
      OVEK_GCC_NO_WRESTRICT(mode = "e";)  // GCC 12 false positive (ovek/gcc_false_positives.hpp)
    } else if (arg == "-m") {
      if (!mode.empty()) return usage();
      OVEK_GCC_NO_WRESTRICT(mode = "m";)  // GCC 12 false positive (ovek/gcc_false_positives.hpp)
    } else if (arg == "-i") {
      if (!value(identifier)) return usage();
      have_identifier = true;
    } else if (arg == "-p") {
      if (!value(point)) return usage();
      have_point = true;
    } else if (arg == "-v") {
      // Verbose listing asks nothing more of this registry.
    } else {
      return usage();
    }
  }
  if (mode.empty() || ((mode == "a" || mode == "r") && add.empty())) return usage();

  auto registry = plugins::registry_path();
  if (!registry) return fail("no data folder for this user");

  if (mode == "a") {
    int status = 0;
    for (const std::string& folder : add) {
      auto added = plugins::add(*registry, folder);
      if (!added) status = fail(added.error());
    }
    return status;
  }
  if (mode == "r") {
    // Removing what is not registered is no error: the outcome is the same.
    for (const std::string& folder : add) {
      auto removed = plugins::remove(*registry, folder);
      if (!removed) return fail(removed.error());
    }
    return 0;
  }
  if (mode == "e") {
    if (!have_identifier) return usage();
    const auto e = plugins::election_from(election);
    if (!e) return usage();
    auto count = plugins::elect(*registry, identifier, *e);
    if (!count) return fail(count.error());
    if (*count == 0) return fail("no plug-in with the identifier " + identifier);
    return 0;
  }
  auto list = plugins::load(*registry);
  if (!list) return fail(list.error());
  for (const plugins::Plugin& p : *list) {
    if (have_point && p.extension_point != point) continue;
    if (have_identifier && p.identifier != identifier) continue;
    std::printf("%s\n", plugins::listing_line(p).c_str());
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
