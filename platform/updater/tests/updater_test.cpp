// The updater against a local HTTPS feed with its own CA.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "ovek_updater/updater.hpp"
#include "update_test_kit.hpp"

namespace {

using namespace update_test;
using ovek_updater::Settings;
using ovek_updater::Updater;

// Each test gets its own World, with a new feed process, new keys and a tree at 0.2.0, so nothing
// published in one test is seen by another.
class UpdaterTest : public ::testing::Test {
 protected:
  World world;
};

TEST_F(UpdaterTest, SettingsAreChecked) {
  struct Case {
    const char* what;
    // Edits a copy of settings that are otherwise good, so the error can only come from this
    // change.
    std::function<void(Settings&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"two endpoints", [](Settings& s) { s.endpoints.push_back(s.endpoints[0]); },
       "the updater needs exactly one feed address"},
      {"no endpoint", [](Settings& s) { s.endpoints.clear(); }, "the updater needs exactly one feed address"},
      {"http", [](Settings& s) { s.endpoints = {"http://127.0.0.1/latest.json"}; },
       "the feed address is not an https address: http://127.0.0.1/latest.json"},
      {"other file", [](Settings& s) { s.endpoints = {"https://127.0.0.1/feed.json"}; },
       "the feed address does not end in /latest.json: https://127.0.0.1/feed.json"},
      {"key not base64", [](Settings& s) { s.pubkey = "RWQ"; }, "the public key setting is not base64"},
      {"bad version", [](Settings& s) { s.current_version = "0.2"; },
       "the running version is not a semantic version: 0.2"},
  };
  for (const auto& c : cases) {
    Settings s = world.settings();
    c.change(s);
    auto u = Updater::create(s);
    ASSERT_FALSE(u) << c.what;
    EXPECT_EQ(u.error().message, c.error) << c.what;
  }
  // The unchanged settings pass, which ties the refusals above to the changes.
  EXPECT_TRUE(Updater::create(world.settings()));
}

TEST_F(UpdaterTest, OffersOnlyANewerVersionForThisTarget) {
  auto updater = Updater::create(world.settings());
  ASSERT_TRUE(updater);
  world.publish_good("0.3.0");
  auto found = updater->check();
  ASSERT_TRUE(found) << found.error().message;
  // The result has two levels: the outer one fails when the check itself fails, the inner one is
  // empty when there is no newer version.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version(), "0.3.0");
  EXPECT_EQ((*found)->current_version(), "0.2.0");
  EXPECT_EQ((*found)->notes(), "Fixes");
  EXPECT_EQ((*found)->url(), world.feed().url("/Ovek-0.3.0.tar.gz"));

  // None of these is newer than 0.2.0: build metadata does not count, and a prerelease such as
  // 0.2.0-rc.1 comes before its release.
  for (const char* same_or_older : {"0.2.0", "0.1.9", "0.2.0+other-build", "0.2.0-rc.1"}) {
    // No /x.tar.gz is ever written, yet the check succeeds, so it decides from the manifest
    // without fetching the archive.
    world.publish_manifest(same_or_older, "/x.tar.gz", world.key().sign(world.www() / "Ovek-0.3.0.tar.gz"));
    found = updater->check();
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_FALSE(*found) << same_or_older;
  }
  // A manifest without this target is an error, not "no update", even though its version is newer.
  world.publish_manifest("0.3.0", "/x.tar.gz", world.key().sign(world.www() / "Ovek-0.3.0.tar.gz"),
                         "darwin-aarch64");
  found = updater->check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message,
            std::string("the update manifest has no entry for ") + ovek_updater::current_target());
}

TEST_F(UpdaterTest, TheFeedMustBeTrustedAndAnswer) {
  world.publish_good("0.3.0");
  Settings s = world.settings();
  s.ca_file.clear();  // the system store does not know the test CA
  auto found = Updater::create(s)->check();
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().message.find("certificate"), std::string::npos) << found.error().message;

  s = world.settings();
  // The address still ends in /latest.json, so create accepts it and the failure comes from the
  // server's answer.
  s.endpoints = {world.feed().url("/missing/latest.json")};
  found = Updater::create(s)->check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, world.feed().url("/missing/latest.json") + ": the server answered HTTP 404");

  s = world.settings();
  // The manifest passes 64 bytes before its platforms part even begins, so the limit is sure to be
  // hit.
  s.max_manifest_bytes = 64;
  found = Updater::create(s)->check();
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().message.find("larger than 64 bytes"), std::string::npos) << found.error().message;
}

TEST_F(UpdaterTest, InstallSwapsTheWholeTreeAndReportsProgress) {
  world.publish_good("0.3.0");
  // The Updater is a temporary that is gone after this line, so the update it found must work
  // without it.
  auto found = Updater::create(world.settings())->check();
  ASSERT_TRUE(found && *found);
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total;
  int finished = 0;
  // The first callback gets the size of each piece, not a running sum, along with the total if
  // known. The second must come once, after the last piece.
  auto r = (*found)->download_and_install(
      [&](std::size_t n, std::optional<std::uint64_t> t) {
        EXPECT_EQ(finished, 0);
        bytes += n;
        total = t;
      },
      [&] { ++finished; });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(bytes, fs::file_size(world.www() / "Ovek-0.3.0.tar.gz"));
  // An optional equals a plain value only when it is set, so this also proves that the total was
  // reported.
  EXPECT_EQ(total, bytes);

  // Exactly the archive's tree, nothing of the old one, nothing left beside it.
  TempDir expected;
  // write_archive compresses whatever the name says, hence tar's -z. Unpacking with the system's
  // tar gives a reference that does not depend on the updater's own unpacking.
  write_archive(expected.path() / "a.tar", good_tree("0.3.0"));
  run("tar -xzf " + quote((expected.path() / "a.tar").string()) + " -C " + quote(expected.path().string()));
  // Compares types, modes, bytes and link targets. The old tree's only-in-old.txt would show up
  // here if the new files were merely copied over it.
  EXPECT_EQ(snapshot(world.tree()), snapshot(expected.path() / "Ovek.app"));
  EXPECT_EQ(names_in(world.tree().parent_path()), std::vector<std::string>{"Ovek.app"});
}

TEST_F(UpdaterTest, InstallNeedsAnInstalledTree) {
  Settings s = world.settings();
  s.install_tree.clear();  // this test program is not inside an Ovek.app
  world.publish_good("0.3.0");
  // Checking works without an installed tree; the missing tree is reported by the install step.
  auto found = Updater::create(s)->check();
  ASSERT_TRUE(found && *found);
  auto r = (*found)->download_and_install({}, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("is not inside an installed Ovek.app"), std::string::npos);
}

TEST_F(UpdaterTest, RestartRunsTheInstalledProgramWithTheSameArguments) {
  fs::path marker = world.root() / "marker";
  // restart hands its process over to the installed program, so it runs in a child while the test
  // stays behind to look at the result.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The fake program takes the marker's path from its environment; setting it in the child
    // leaves the test process unchanged.
    setenv("OVEK_UPDATE_MARKER", marker.c_str(), 1);
    ovek_updater::restart(world.settings());
  }
  int status = 0;
  // The marker is read after the child has ended, when the program has written all of it.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The test program's own arguments follow (gtest passes at least its filter).
  std::string text = read_file(marker);
  // World installs its tree as 0.2.0, and the arguments come after the version, so just the start
  // of the text is compared.
  EXPECT_TRUE(text.starts_with("started 0.2.0")) << text;
}

}  // namespace
