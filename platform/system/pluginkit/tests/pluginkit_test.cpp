// The pluginkit tool as programs run it (a child process over a registry in a temporary
// folder), and the registry library the token host reads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ovek_system/folders.hpp"
#include "ovek_system/plugin_registry.hpp"
#include "testkit/env.hpp"
#include "testkit/files.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace fs = std::filesystem;
namespace plugins = ovek_system::plugins;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The status stays -1 until a run fills it in, so an unused result does not look like success.
struct ToolRun {
  int status = -1;
  std::string out;
};

// Gives each test its own folder and registry path. Tests reach the registry through the tool as a
// child process, through the library in this process, or both, over the same file.
class PluginkitTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // The "data" folder is not created here, so the first registration also shows that taking the
    // lock creates the missing parent folder.
    registry_ = dir_ / "data" / "plugins.json";
  }

  // The variable is set in front of the command and so reaches only the child. Arguments are
  // quoted because they pass through a shell. Error output is dropped, leaving out with the
  // listing alone.
  ToolRun pluginkit(const std::vector<std::string>& args) {
    std::string cmd = "OVEK_PLUGIN_REGISTRY=" + testkit::shell_quote(registry_.string()) + " " +
                      testkit::shell_quote(PLUGINKIT_EXECUTABLE);
    for (const auto& a : args) cmd += " " + testkit::shell_quote(a);
    cmd += " 2>/dev/null";
    testkit::Ran r = testkit::run_shell(cmd);
    return {r.status, std::move(r.output)};
  }

  // Writes an extension folder that holds only its description; no shared object is needed, as
  // registration does not look for one. Values go into the JSON unescaped, so they must not
  // contain quotes or backslashes. The identifier doubles as the class id.
  fs::path extension(const std::string& name, const std::string& identifier,
                     const std::string& point = "com.apple.ctk-tokens",
                     const std::string& version = "1.2.3") {
    fs::path folder = dir_ / name;
    fs::create_directories(folder / "Contents");
    std::ofstream(folder / "Contents" / "Info.json")
        << "{\"CFBundleIdentifier\":\"" << identifier << "\",\"CFBundleShortVersionString\":\""
        << version << "\",\"CFBundleExecutable\":\"libtoken.so\",\"NSExtension\":{"
        << "\"NSExtensionPointIdentifier\":\"" << point
        << "\",\"NSExtensionPrincipalClass\":\"TarnveilTokenDriver\",\"NSExtensionAttributes\":"
        << "{\"com.apple.ctk.class-id\":\"" << identifier << "\"}}}";
    return folder;
  }

  // Splits without the line feeds; empty output gives an empty vector, not one empty line.
  std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  testkit::TempDir tmp_{"pluginkit-test"};
  fs::path dir_, registry_;
};

// Follows one extension through registration, ignore, registration again and use, comparing whole
// lines so that the spaces, tabs and parentheses are checked too. A second extension at another
// point shows that -p filters.
TEST_F(PluginkitTool, RegistersElectsAndListsInTheProbesLineForm) {
  const fs::path token = extension("TarnveilToken.appex", "com.velmora.tarnveil.token");
  const fs::path other = extension("Other.appex", "org.example.share", "com.apple.share-services");

  EXPECT_EQ(pluginkit({"-a", token.string()}).status, 0);
  EXPECT_EQ(pluginkit({"-a", other.string()}).status, 0);
  // The first character is the election flag, so "-" + line.substr(1) is the same line for the
  // ignored plug-in.
  const std::string line = "+    com.velmora.tarnveil.token\t(1.2.3)\t" + token.string();
  ToolRun listed = pluginkit({"-m", "-p", "com.apple.ctk-tokens"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, line + "\n");
  EXPECT_THAT(lines(pluginkit({"-m"}).out), ::testing::SizeIs(2));

  EXPECT_EQ(pluginkit({"-e", "ignore", "-i", "com.velmora.tarnveil.token"}).status, 0);
  EXPECT_EQ(pluginkit({"-m", "-p", "com.apple.ctk-tokens"}).out,
            "-" + line.substr(1) + "\n");
  // Registering again (every launch of the desktop does) keeps the user's election.
  EXPECT_EQ(pluginkit({"-a", token.string()}).status, 0);
  EXPECT_THAT(lines(pluginkit({"-m", "-p", "com.apple.ctk-tokens"}).out),
              ElementsAre("-" + line.substr(1)));
  EXPECT_EQ(pluginkit({"-e", "use", "-i", "com.velmora.tarnveil.token"}).status, 0);
  EXPECT_THAT(lines(pluginkit({"-m", "-p", "com.apple.ctk-tokens"}).out), ElementsAre(line));

  // The registry is private to the user and no temporary file is left beside it.
  struct stat st{};
  ASSERT_EQ(stat(registry_.c_str(), &st), 0);
  // Only the permission bits are compared: 0600 is read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(registry_.parent_path())) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

TEST_F(PluginkitTool, RemovesOnlyWhatWasRegisteredFromTheFolderEvenOnceItIsGone) {
  const fs::path token = extension("TarnveilToken.appex", "com.velmora.tarnveil.token");
  const fs::path other = extension("Other.appex", "org.example.share", "com.apple.share-services");
  // One -a takes several folders.
  ASSERT_EQ(pluginkit({"-a", token.string(), other.string()}).status, 0);

  // An uninstaller removes the folder first or afterwards; either way the entry goes.
  fs::remove_all(token);
  // The "/./" makes the text differ from the registered path. The entry is still found, because
  // weakly_canonical normalizes the part of a path that no longer exists.
  EXPECT_EQ(pluginkit({"-r", (token.parent_path() / "." / token.filename()).string()}).status, 0);
  EXPECT_EQ(pluginkit({"-m", "-p", "com.apple.ctk-tokens"}).out, "");
  EXPECT_THAT(lines(pluginkit({"-m"}).out),
              ElementsAre("+    org.example.share\t(1.2.3)\t" + other.string()));
  // Removing again, or from a registry that was never written, is no error.
  EXPECT_EQ(pluginkit({"-r", token.string()}).status, 0);
  fs::remove(registry_);
  EXPECT_EQ(pluginkit({"-r", token.string()}).status, 0);
  // Removing from a missing registry must not create one as a side effect.
  EXPECT_FALSE(fs::exists(registry_));
  // The tool returns 2 for arguments it cannot accept, here no folder at all or -a together with
  // -r, and 1 for a request that was understood but failed.
  EXPECT_EQ(pluginkit({"-r"}).status, 2);
  EXPECT_EQ(pluginkit({"-a", token.string(), "-r", other.string()}).status, 2);
}

// Runs each refused request against a registry with one entry and compares the file's bytes at the
// end, so even a rewrite that changed only the formatting would show.
TEST_F(PluginkitTool, RefusesWhatItCannotDoAndLeavesTheRegistryAlone) {
  const fs::path token = extension("TarnveilToken.appex", "com.velmora.tarnveil.token");
  ASSERT_EQ(pluginkit({"-a", token.string()}).status, 0);
  const std::string before = testkit::read_text(registry_);

  // The folder exists but has no Contents/Info.json, so reading the description fails; the next
  // case fails earlier, as there is no folder.
  fs::create_directories(dir_ / "Empty.appex");
  EXPECT_EQ(pluginkit({"-a", (dir_ / "Empty.appex").string()}).status, 1);
  EXPECT_EQ(pluginkit({"-a", (dir_ / "missing").string()}).status, 1);
  // The member is present but empty, which is refused just like a missing one.
  const fs::path nameless = extension("Nameless.appex", "");
  EXPECT_EQ(pluginkit({"-a", nameless.string()}).status, 1);
  // The library reports zero matches here without an error; it is the tool that turns this into
  // status 1.
  EXPECT_EQ(pluginkit({"-e", "ignore", "-i", "com.example.unknown"}).status, 1);
  EXPECT_EQ(pluginkit({"-e", "sometimes", "-i", "com.velmora.tarnveil.token"}).status, 2);
  EXPECT_EQ(pluginkit({}).status, 2);
  EXPECT_EQ(pluginkit({"-a"}).status, 2);

  EXPECT_EQ(testkit::read_text(registry_), before);
}

TEST_F(PluginkitTool, AFolderWhosePathIsNotUtf8IsRefusedAndTheRegistryStaysAsItWas) {
  const fs::path token = extension("TarnveilToken.appex", "com.velmora.tarnveil.token");
  ASSERT_EQ(pluginkit({"-a", token.string()}).status, 0);
  const std::string before = testkit::read_text(registry_);

  // Latin-1 bytes in a folder name, as an old archive or a mounted share may give them.
  for (const std::string name : {"Ovek-a\xF1o.appex", "Ovek-\xC3.appex", "\xFF\xFE.appex"}) {
    const fs::path odd = extension(name, "com.velmora.tarnveil.token");
    // The command is built here rather than through pluginkit() because the message goes to the
    // error output, which that helper discards.
    const std::string cmd = "OVEK_PLUGIN_REGISTRY=" + testkit::shell_quote(registry_.string()) + " " +
                            testkit::shell_quote(PLUGINKIT_EXECUTABLE) + " -a " +
                            testkit::shell_quote(odd.string()) + " 2>&1";
    const testkit::Ran r = testkit::run_shell(cmd);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_THAT(r.output, ::testing::HasSubstr("is not UTF-8 text")) << r.output;
    EXPECT_EQ(testkit::read_text(registry_), before);
    // The library refuses it too, before taking the registry's lock.
    auto added = plugins::add(registry_, odd);
    ASSERT_FALSE(added);
    EXPECT_THAT(added.error(), ::testing::HasSubstr("not UTF-8"));
  }
  EXPECT_EQ(testkit::read_text(registry_), before);
  EXPECT_THAT(lines(pluginkit({"-m"}).out), ::testing::SizeIs(1));
}

TEST_F(PluginkitTool, AMalformedRegistryIsReportedNotOverwritten) {
  fs::create_directories(registry_.parent_path());
  // Valid JSON of the right outer shape, so the failure comes from the entry: its identifier is a
  // number, not a string.
  std::ofstream(registry_) << "{\"plugins\": [ {\"identifier\": 3} ]}";
  const fs::path token = extension("TarnveilToken.appex", "com.velmora.tarnveil.token");
  EXPECT_EQ(pluginkit({"-m", "-p", "com.apple.ctk-tokens"}).status, 1);
  // The new folder itself is fine; add stops at the failed load, before it would save a list
  // holding only the new entry.
  EXPECT_EQ(pluginkit({"-a", token.string()}).status, 1);
  EXPECT_EQ(testkit::read_text(registry_), "{\"plugins\": [ {\"identifier\": 3} ]}");
}

// Eight child processes register at once. Without the lock around load and save, two could read
// the same list, and the later rename would lose the other's entry. The threads ignore the exit
// status, so the final count is what reveals a failed or lost registration.
TEST_F(PluginkitTool, ConcurrentRegistrationsAreAllKept) {
  std::vector<fs::path> folders;
  for (int i = 0; i < 8; ++i) {
    folders.push_back(extension("E" + std::to_string(i) + ".appex", "org.example.e" + std::to_string(i)));
  }
  std::vector<std::thread> threads;
  for (const auto& f : folders) threads.emplace_back([&, f] { pluginkit({"-a", f.string()}); });
  for (auto& t : threads) t.join();
  auto loaded = plugins::load(registry_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->size(), 8u);
}

// Of three extensions, b is ignored and c belongs to another extension point, which leaves a,
// enabled by its default election. The checks on its fields also show that they survive the way
// from description to file and back.
TEST_F(PluginkitTool, TheHostSeesRegisteredAndEnabledTokenExtensionsOnly) {
  const fs::path a = extension("A.appex", "org.example.a");
  const fs::path b = extension("B.appex", "org.example.b");
  const fs::path c = extension("C.appex", "org.example.c", "com.apple.share-services");
  for (const auto& f : {a, b, c}) ASSERT_TRUE(plugins::add(registry_, f));
  // An error compares unequal to 1u, so this also checks that the call succeeded.
  ASSERT_EQ(plugins::elect(registry_, "org.example.b", plugins::Election::Ignore), 1u);
  auto loaded = plugins::load(registry_);
  ASSERT_TRUE(loaded);
  auto enabled = plugins::enabled_for(*loaded, "com.apple.ctk-tokens");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].identifier, "org.example.a");
  // Registration stores the resolved path, so this equality also needs the temporary folder's own
  // path to be free of links.
  EXPECT_EQ(enabled[0].path, a);
  EXPECT_EQ(enabled[0].executable, "libtoken.so");
  EXPECT_EQ(enabled[0].principal_class, "TarnveilTokenDriver");
  EXPECT_EQ(enabled[0].class_id, "org.example.a");
  EXPECT_EQ(enabled[0].version, "1.2.3");
}

// Checks the order of sources: the data folder under the home when the variable is unset, no path
// when there is no home either, and the variable's value when it is set.
TEST(PluginRegistryPaths, DefaultsAndSettings) {
  testkit::ScopedEnv env;
  env.unset("OVEK_PLUGIN_REGISTRY");
  ovek_system::folders::set_home_lookup_for_testing([] { return fs::path("/home/ana"); });
  EXPECT_EQ(plugins::registry_path(),
            fs::path("/home/ana/.local/share/com.velmora.tarnveil/plugins.json"));
  ovek_system::folders::set_home_lookup_for_testing([] { return std::optional<fs::path>(); });
  EXPECT_FALSE(plugins::registry_path());
  // The lookup still yields no home at this point, so the path can only have come from the
  // variable.
  env.set("OVEK_PLUGIN_REGISTRY", "/tmp/elsewhere.json");
  EXPECT_EQ(plugins::registry_path(), fs::path("/tmp/elsewhere.json"));
  env.unset("OVEK_PLUGIN_REGISTRY");
  ovek_system::folders::set_home_lookup_for_testing(nullptr);
}

}  // namespace
