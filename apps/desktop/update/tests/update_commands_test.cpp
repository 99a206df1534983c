// The update commands' bodies against a local HTTPS feed, with archives signed by minisign.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "tarnveil_update/update.hpp"
#include "update_test_kit.hpp"

namespace {

using namespace update_test;
using namespace tarnveil_desktop_lib::update;

// Every test gets its own World and an empty PendingUpdate. app() builds a new UpdateApp on each
// call, so a case can change the settings of its copy without affecting later cases.
class UpdateCommands : public ::testing::Test {
 protected:
  World world;
  PendingUpdate pending;
  bool restarted = false;

  // Restarting is recorded, not done, so an install that wrongly succeeds shows here.
  UpdateApp app() {
    return UpdateApp{world.settings(), [this](const ovek_updater::Settings&) { restarted = true; }};
  }

  // Fills the shared state for tests that go on to install. A failed ASSERT leaves only this
  // helper, so the calling test would carry on after it.
  void expect_installable_update(const std::string& version) {
    auto r = check_for_update(app(), pending);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(*r);
    EXPECT_EQ(r->value().version, version);
    ASSERT_TRUE(pending.holds_update());
  }

  // Also used after a refused install, to show that a second attempt finds the state empty and
  // does not try the same update again.
  void expect_no_pending_update() {
    auto r = install_update(app(), pending);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, UpdateErrorCode::NoPendingUpdate);
    EXPECT_EQ(r.error().message, "the last check found no update");
    EXPECT_FALSE(restarted);
  }

  struct ChildRun {
    // Stays -1 if waitpid fails; marker stays empty if the child left no file.
    int status = -1;
    std::string marker;
  };
  // Installs in a child process with the real restart, after checking the state is empty.
  ChildRun install_in_child() {
    fs::path marker = world.root() / "marker";
    // A marker from an earlier run would otherwise be read as the result of this one.
    fs::remove(marker);
    // The child works on a copy of pending, so the install empties the state there while the
    // parent's PendingUpdate still holds its update.
    pid_t child = fork();
    if (child == 0) {
      // Set after the fork, so the parent's environment is unchanged.
      setenv("OVEK_UPDATE_MARKER", marker.c_str(), 1);
      UpdateApp real{world.settings(), [this](const ovek_updater::Settings& s) {
                       // Exit codes tell the outcomes apart: 41 means the state still held the
                       // update when the restart was asked for, 42 that install_update returned
                       // success, 43 that it failed. A restart that works gives the exit code of
                       // the new program instead.
                       if (pending.holds_update()) _exit(41);
                       ovek_updater::restart(s);
                     }};
      auto r = install_update(real, pending);
      if (!r) std::fprintf(stderr, "%s\n", r.error().message.c_str());
      // _exit ends the child without atexit handlers and keeps it from returning into the test
      // run, which belongs to the parent.
      _exit(r ? 42 : 43);
    }
    ChildRun run;
    // The marker is read only after the child has ended, so its content is complete.
    waitpid(child, &run.status, 0);
    if (fs::exists(marker)) run.marker = read_file(marker);
    return run;
  }
};

TEST(UpdateErrors, CodesAreTheCommandErrorCodes) {
  EXPECT_STREQ(code_text(UpdateErrorCode::CheckFailed), "updateCheckFailed");
  EXPECT_STREQ(code_text(UpdateErrorCode::InstallFailed), "updateInstallFailed");
  EXPECT_STREQ(code_text(UpdateErrorCode::NoPendingUpdate), "noPendingUpdate");
  EXPECT_STREQ(code_text(UpdateErrorCode::Internal), "internal");
  EXPECT_EQ(to_json(std::nullopt).dump(), "null");
  // Compared as text because the key order is part of the reply; a plain nlohmann::json would sort
  // the keys and put currentVersion first.
  EXPECT_EQ(to_json(UpdateInfoDto{"0.3.0", "0.2.0"}).dump(),
            R"({"version":"0.3.0","currentVersion":"0.2.0"})");
}

TEST_F(UpdateCommands, InstallBeforeAnyCheckFindsNothing) {
  // Compared below, so the refusal is also shown to leave the installed files unchanged.
  auto before = snapshot(world.tree());
  expect_no_pending_update();
  EXPECT_EQ(snapshot(world.tree()), before);
}

TEST_F(UpdateCommands, CheckRemembersANewerVersionAndForgetsItWhenNoneIsOffered) {
  world.publish_good("0.3.0");
  auto r = check_for_update(app(), pending);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(to_json(*r).dump(), R"({"version":"0.3.0","currentVersion":"0.2.0"})");
  EXPECT_TRUE(pending.holds_update());

  // The running version is 0.2.0, so the feed offers first the same version and then an older one;
  // neither counts as an update.
  for (const char* version : {"0.2.0", "0.1.0"}) {
    // Each round first fills the state again. Without this the second round would start empty, and
    // the holds_update check below would pass without anything being cleared.
    world.publish_good("0.3.0");
    r = check_for_update(app(), pending);  // an update again
    ASSERT_TRUE(r && *r);
    // The archive and its signature remain valid; only the announced version changes, so that
    // alone decides the answer.
    world.publish_manifest(version, "/Ovek-0.3.0.tar.gz", world.key().sign(world.www() / "Ovek-0.3.0.tar.gz"));
    r = check_for_update(app(), pending);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(to_json(*r).dump(), "null") << version;
    EXPECT_FALSE(pending.holds_update()) << version;
    expect_no_pending_update();
  }
}

TEST_F(UpdateCommands, AFailedCheckAnswersCheckFailedAndKeepsTheEarlierUpdate) {
  world.publish_good("0.3.0");
  expect_installable_update("0.3.0");
  const std::string sig = world.key().sign(world.www() / "Ovek-0.3.0.tar.gz");
  // One way for a check to fail: settings (may be empty) alters the copied UpdateApp, feed changes
  // what the server offers, and message is the full expected text.
  struct Case {
    const char* what;
    std::function<void(ovek_updater::Settings&)> settings;
    std::function<void()> feed;
    std::string message;
  };
  // The messages name the platform, so the expected text is built from the one the test runs on.
  const std::string target = ovek_updater::current_target();
  const std::vector<Case> cases = {
      {"a bad version", {}, [&] { world.publish_manifest("v0.4", "/Ovek-0.3.0.tar.gz", sig); },
       "update check failed: invalid update manifest: \"version\" is not a semantic version: v0.4"},
      {"no entry for this platform", {},
       [&] { world.publish_manifest("0.4.0", "/Ovek-0.3.0.tar.gz", sig, "windows-x86_64"); },
       "update check failed: the update manifest has no entry for " + target},
      {"a legacy signature", {},
       [&] { world.publish_manifest("0.4.0", "/Ovek-0.3.0.tar.gz", world.key().sign(world.www() / "Ovek-0.3.0.tar.gz", "-l")); },
       "update check failed: invalid update manifest: the platform \"" + target +
           "\": \"signature\": the signature is in the legacy (not prehashed) form"},
      {"not JSON", {}, [&] { world.write_manifest_text("<html>"); },
       "update check failed: invalid update manifest: the manifest is not JSON"},
      {"a feed address of the wrong form",
       [](ovek_updater::Settings& s) { s.endpoints = {"https://127.0.0.1/update.json"}; }, [] {},
       "update check failed: the feed address does not end in /latest.json: https://127.0.0.1/update.json"},
      {"no feed", [&](ovek_updater::Settings& s) { s.endpoints = {world.feed().url("/none/latest.json")}; }, [] {},
       "update check failed: " + world.feed().url("/none/latest.json") + ": the server answered HTTP 404"},
  };
  for (const auto& c : cases) {
    // The last two cases publish nothing. The manifest of the case before them is still in place,
    // and their changed endpoint is what makes the check fail.
    c.feed();
    UpdateApp a = app();
    // An empty function means the case uses the settings as they are; calling it would throw.
    if (c.settings) c.settings(a.settings);
    auto r = check_for_update(a, pending);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, UpdateErrorCode::CheckFailed) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
    // The same remembered update has to survive all the failures in turn, as nothing in the loop
    // stores it again.
    EXPECT_TRUE(pending.holds_update()) << c.what;
  }
  // The update found first still installs.
  auto run = install_in_child();
  // An exit status exists only for a child that exited; one killed by a signal is reported here
  // first.
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_TRUE(run.marker.starts_with("started 0.3.0")) << run.marker;
}

TEST_F(UpdateCommands, InstallReplacesTheTreeAndStartsTheNewProgram) {
  world.publish_good("0.3.0");
  expect_installable_update("0.3.0");
  auto run = install_in_child();
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);  // the new program's own exit
  EXPECT_TRUE(run.marker.starts_with("started 0.3.0")) << run.marker;
  EXPECT_EQ(read_file(world.tree() / "Contents/Resources/version.txt"), "0.3.0\n");
  // The file exists only in the old tree, so its absence shows that the tree was replaced as a
  // whole and not unpacked over the old one.
  EXPECT_FALSE(fs::exists(world.tree() / "Contents/Resources/only-in-old.txt"));
  // No staging folder or download file may remain beside the tree.
  EXPECT_EQ(names_in(world.tree().parent_path()), std::vector<std::string>{"Ovek.app"});
}

TEST_F(UpdateCommands, ARefusedInstallLeavesTheTreeAsItWas) {
  const fs::path www = world.www();
  // Target of the absolute-path entry below; if an unpack obeyed that path, this file would
  // appear.
  const fs::path outside = world.root() / "written-outside";
  // One faulty 0.3.0 or 9.9.9 offer. The check must still accept it, so each fault has to be
  // caught by the install; reason may be any part of the message.
  struct Case {
    const char* what;
    std::function<void(ovek_updater::Settings&)> settings;
    std::function<void()> publish;  // publishes 0.3.0 somehow wrong
    std::string reason;             // part of the message
  };
  // Appends entries to a complete tree and signs the result with the right key, so the refusal
  // comes from the entries and not from the signature. They come last, so a path that repeats one
  // of the tree's is met when it already exists.
  auto publish_entries = [&](const std::vector<Entry>& extra) {
    auto entries = good_tree("0.3.0");
    entries.insert(entries.end(), extra.begin(), extra.end());
    world.publish_manifest("0.3.0", "/bad.tar.gz", world.publish_archive("bad.tar.gz", entries));
  };
  const std::vector<Case> cases = {
      {"a tampered archive", {},
       [&] {
         world.publish_good("0.3.0");
         std::string bytes = read_file(www / "Ovek-0.3.0.tar.gz");
         // Flips one bit after signing: the length stays the same and the manifest still carries
         // the signature of the untouched archive.
         bytes[bytes.size() / 2] ^= 0x01;
         write_file(www / "Ovek-0.3.0.tar.gz", bytes);
       },
       "signature verification failed: the signature does not match the archive"},
      {"a signature from another key", {},
       [&] {
         // The archive is intact and correctly signed, but with a key the settings do not name.
         MinisignKey other(world.root() / "other-key");
         world.publish_manifest("0.3.0", "/o.tar.gz", world.publish_archive("o.tar.gz", good_tree("0.3.0"), &other));
       },
       "signature verification failed: the signature was made with another key"},
      {"a signature of other bytes", {},
       [&] {
         // Here the key is the right one but the signature covers the 0.3.1 archive, so the
         // failure is a mismatch of content, unlike the case above.
         std::string other_sig = world.publish_archive("other.tar.gz", good_tree("0.3.1"));
         world.publish_archive("Ovek-0.3.0.tar.gz", good_tree("0.3.0"));
         world.publish_manifest("0.3.0", "/Ovek-0.3.0.tar.gz", other_sig);
       },
       "signature verification failed: the signature does not match the archive"},
      {"a download cut short", {},
       [&] {
         world.publish_good("0.3.0");
         // The signature fits the whole archive; only the address differs, so the transfer itself
         // is what fails.
         world.publish_manifest("0.3.0", "/cut/Ovek-0.3.0.tar.gz", world.key().sign(www / "Ovek-0.3.0.tar.gz"));
       },
       "download failed: "},
      {"a download over its limit", [](ovek_updater::Settings& s) { s.max_download_bytes = 100; },
       [&] { world.publish_good("0.3.0"); }, "bytes"},
      {"an archive with ../x", {}, [&] { publish_entries({file("../x", "x")}); },
       "the archive entry \"../x\" leaves the tree"},
      {"an archive with an absolute path", {}, [&] { publish_entries({file(outside.string(), "x")}); },
       "the archive entry \"" + outside.string() + "\" leaves the tree"},
      {"an archive with a link leaving the tree", {},
       [&] { publish_entries({softlink("Ovek.app/Contents/etc", "../../../../../etc")}); },
       "the archive's link \"Ovek.app/Contents/etc\" leads out of the tree"},
      {"a full disk while unpacking", [](ovek_updater::Settings& s) { s.max_unpacked_bytes = 60000; },
       [&] { publish_entries({file("Ovek.app/Contents/Resources/big.bin", std::string(100000, 'z'))}); },
       "cannot unpack the update: the unpacked update would be larger than 60000 bytes"},
      {"an older tree announced as a newer version", {},
       [&] { world.publish_manifest("9.9.9", "/old.tar.gz", world.publish_archive("old.tar.gz", good_tree("0.1.0"))); },
       "update install failed: the update declares the version 0.1.0, but the feed offered 9.9.9"},
      {"a tree declaring another version than the feed", {},
       [&] { world.publish_manifest("0.3.0", "/other.tar.gz", world.publish_archive("other.tar.gz", good_tree("0.3.0", "0.4.0"))); },
       "update install failed: the update declares the version 0.4.0, but the feed offered 0.3.0"},
      {"a tree without Info.plist", {},
       [&] {
         auto entries = good_tree("0.3.0");
         // Relies on the order in good_tree: index 2 has to be Contents/Info.plist. If the entries
         // are reordered there, this case removes something else.
         entries.erase(entries.begin() + 2);
         world.publish_manifest("0.3.0", "/np.tar.gz", world.publish_archive("np.tar.gz", entries));
       },
       "update install failed: the update has no readable Contents/Info.plist: No such file or directory"},
      {"a link over the program", {},
       [&] { publish_entries({{Entry::Symlink, "Ovek.app/Contents/MacOS/tarnveil-desktop", "../Info.plist", 07777}}); },
       "cannot unpack the update: the archive entry \"Ovek.app/Contents/MacOS/tarnveil-desktop\" names a path that "
       "already exists"},
      {"a link over a folder", {},
       [&] { publish_entries({{Entry::Symlink, "Ovek.app/Contents/MacOS", "..", 07777}}); },
       "the archive entry \"Ovek.app/Contents/MacOS\" names a path that already exists"},
      {"a file over the tree's folder", {}, [&] { publish_entries({file("Ovek.app", "x", 0005)}); },
       "the archive entry \"Ovek.app\" is not a folder, but Ovek.app must be one"},
      {"a link named as the tree", {}, [&] { publish_entries({{Entry::Symlink, "Ovek.app", "Contents", 07777}}); },
       "the archive entry \"Ovek.app\" is not a folder, but Ovek.app must be one"},
      {"a link named as the tree, first", {},
       [&] {
         auto entries = good_tree("0.3.0");
         // Placed before the tree's own folder, so the link is met while nothing of that name
         // exists yet. In the case before, the folder came first.
         entries.insert(entries.begin(), Entry{Entry::Symlink, "Ovek.app", ".", 07777});
         world.publish_manifest("0.3.0", "/first.tar.gz", world.publish_archive("first.tar.gz", entries));
       },
       "the archive entry \"Ovek.app\" is not a folder, but Ovek.app must be one"},
      {"a folder given twice", {}, [&] { publish_entries({dir("Ovek.app/Contents/")}); },
       "the archive entry \"Ovek.app/Contents/\" names a path that already exists"},
      {"an archive without the program", {},
       [&] {
         // Correctly signed and well formed, but holding a single resource file and no executable.
         world.publish_manifest("0.3.0", "/np.tar.gz",
                                world.publish_archive("np.tar.gz", {file("Ovek.app/Contents/Resources/a", "a")}));
       },
       "the update holds no program Ovek.app/Contents/MacOS/tarnveil-desktop"},
  };
  // Taken once, before the first case, so anything a refused install leaves behind fails the
  // comparison in its own case.
  const auto tree_before = snapshot(world.tree());
  const auto folder_before = names_in(world.tree().parent_path());
  for (const auto& c : cases) {
    c.publish();
    UpdateApp a = app();
    if (c.settings) c.settings(a.settings);
    // The same altered settings serve the check and the install, so a lowered limit is in force
    // for the download and the unpacking.
    auto found = check_for_update(a, pending);
    ASSERT_TRUE(found && *found) << c.what << ": " << (found ? "no update" : found.error().message);
    auto r = install_update(a, pending);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, UpdateErrorCode::InstallFailed) << c.what;
    EXPECT_TRUE(r.error().message.starts_with("update install failed: ")) << r.error().message;
    // Searched for anywhere in the text, since some messages go on with details that the case does
    // not fix.
    EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << c.what << ": " << r.error().message;
    EXPECT_FALSE(restarted) << c.what;
    EXPECT_EQ(snapshot(world.tree()), tree_before) << c.what;
    EXPECT_EQ(names_in(world.tree().parent_path()), folder_before) << c.what;
    EXPECT_FALSE(fs::exists(outside)) << c.what;
    // Where "../x" would land if it were unpacked in a staging folder directly inside apps.
    EXPECT_FALSE(fs::exists(world.root() / "apps" / "x")) << c.what;
    // The install takes the update before trying it, so after a failure only a new check can offer
    // it again.
    EXPECT_FALSE(pending.holds_update()) << c.what;
    expect_no_pending_update();
  }
}

TEST_F(UpdateCommands, WhatInterruptedInstallsLeftIsRemovedAtTheNextCheck) {
  const fs::path apps = world.tree().parent_path();
  // A staging folder with a half-unpacked tree (and a link that must not be followed), and a
  // download file, as a killed install leaves them.
  const fs::path stale = apps / ".Ovek.app.update-Ab12Cd";
  write_file(stale / "Ovek.app/Contents/MacOS/tarnveil-desktop", "half", 0755);
  const fs::path keep = world.root() / "keep.txt";
  write_file(keep, "not part of any install\n");
  // If the clean-up followed this link, keep.txt would be lost; its content is compared below.
  fs::create_symlink(keep, stale / "Ovek.app/outside");
  write_file(apps / ".Ovek.app.download-Xy34Zw", "partial download");
  // One that a running install still holds stays.
  const fs::path held = apps / ".Ovek.app.update-Held00";
  fs::create_directories(held / "Ovek.app");
  // A flock lock belongs to the open file description, so another open of this folder conflicts
  // with it even within the same process. That lets the test play the running install itself.
  int lock = open(held.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  // Only this install's names are touched.
  write_file(apps / "Other.app.update-1", "someone else's");

  world.publish_good("0.3.0");
  expect_installable_update("0.3.0");
  // The stale staging folder and the partial download are gone; the locked folder and the one with
  // another program's name remain.
  EXPECT_EQ(names_in(apps), (std::vector<std::string>{".Ovek.app.update-Held00", "Other.app.update-1", "Ovek.app"}));
  EXPECT_EQ(read_file(keep), "not part of any install\n");
  // Closing the only descriptor releases the lock and turns the folder into a leftover. It has to
  // happen before the fork below, because the child would inherit the descriptor and with it the
  // lock.
  close(lock);

  // The install itself clears the rest and leaves nothing of its own.
  auto run = install_in_child();
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  // The folder that was locked before is now removed as well, while the other program's entry is
  // still there.
  EXPECT_EQ(names_in(apps), (std::vector<std::string>{"Other.app.update-1", "Ovek.app"}));
}

TEST_F(UpdateCommands, ATricklingServerMeetsItsDeadline) {
  world.publish_good("0.3.0");
  const std::string sig = world.key().sign(world.www() / "Ovek-0.3.0.tar.gz");
  const auto tree_before = snapshot(world.tree());

  // The check: the feed itself trickles.
  UpdateApp slow_feed = app();
  slow_feed.settings.endpoints = {world.feed().url("/slow/updates/latest.json")};
  // Short enough to keep the test quick; the feed would take longer than this to answer in full.
  slow_feed.settings.check_timeout_seconds = 2;
  auto checked = check_for_update(slow_feed, pending);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code, UpdateErrorCode::CheckFailed);
  // Tells the deadline apart from other failures, which share the same error code.
  EXPECT_NE(checked.error().message.find("timed out"), std::string::npos) << checked.error().message;

  // The download: a few bytes a second of an archive of several kilobytes.
  world.publish_manifest("0.3.0", "/slow/Ovek-0.3.0.tar.gz", sig);
  // Starts again from the normal settings: the manifest arrives at full speed and the check
  // succeeds, so only the download can meet its limit.
  UpdateApp slow_download = app();
  slow_download.settings.download_timeout_seconds = 2;
  auto found = check_for_update(slow_download, pending);
  ASSERT_TRUE(found && *found);
  auto r = install_update(slow_download, pending);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, UpdateErrorCode::InstallFailed);
  EXPECT_TRUE(r.error().message.starts_with("update install failed: download failed: ")) << r.error().message;
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
  EXPECT_FALSE(restarted);
  // A download stopped halfway must leave neither a changed tree nor a partial file beside it.
  EXPECT_EQ(snapshot(world.tree()), tree_before);
  EXPECT_EQ(names_in(world.tree().parent_path()), std::vector<std::string>{"Ovek.app"});
}

TEST_F(UpdateCommands, ATreeTheUserCannotWriteIsNotTouched) {
  // Only root may switch to another user, so the test is skipped elsewhere.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  world.publish_good("0.3.0");
  expect_installable_update("0.3.0");
  // The folders on the way are readable by all; the tree's folder is writable by root only.
  chmod(world.root().c_str(), 0755);
  // Without write permission on this folder the other user cannot create a staging folder or swap
  // the tree.
  chmod(world.tree().parent_path().c_str(), 0755);
  const auto before = snapshot(world.tree());
  // Assertions made in the child would not count in the parent, so the child sends its result as
  // text through this pipe.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    // The group is changed first: once the user id is dropped, the process no longer has the right
    // to change its group. Exit code 40 marks a failed switch, 41 a failed write.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(40);
    auto r = install_update(app(), pending);
    // Code and message are joined so that one comparison in the parent covers both.
    std::string text = r ? std::string("installed") : code_text(r.error().code) + std::string(" ") + r.error().message;
    if (write(out[1], text.data(), text.size()) < 0) _exit(41);
    _exit(0);
  }
  // The parent's copy of the write end must be closed, or the read loop would not see the end of
  // the data after the child exits.
  close(out[1]);
  std::string text;
  char buf[512];
  // Reads until 0 (the child closed its end) or an error. Draining the pipe before waitpid means
  // the child cannot be stuck on a full pipe while the parent waits for it.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "updateInstallFailed update install failed: cannot write beside the installed program in " +
                      world.tree().parent_path().string() + ": Permission denied");
  EXPECT_EQ(snapshot(world.tree()), before);
}

TEST_F(UpdateCommands, ABrokenStateAnswersInternal) {
  world.publish_good("0.3.0");
  expect_installable_update("0.3.0");
  // The state is marked while it holds an update, so the install below must refuse even though
  // there is something to take.
  pending.mark_broken();
  // The feed still answers with 0.3.0; the check fails afterwards, when it comes to store the
  // result.
  auto checked = check_for_update(app(), pending);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code, UpdateErrorCode::Internal);
  EXPECT_EQ(checked.error().message, "the update state is unavailable");
  auto installed = install_update(app(), pending);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().code, UpdateErrorCode::Internal);
  EXPECT_EQ(installed.error().message, "the update state is unavailable");
  EXPECT_FALSE(restarted);
  // The running version is still installed.
  EXPECT_EQ(read_file(world.tree() / "Contents/Resources/version.txt"), "0.2.0\n");
}

TEST_F(UpdateCommands, ChecksAtTheSameTimeAllComplete) {
  world.publish_good("0.3.0");
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Calls check_for_update directly, without join_check, so the four checks may really
      // overlap. Each has its own updater, and they meet at the lock of pending.
      auto r = check_for_update(app(), pending);
      // Counted in an atomic because the threads may finish together; the assertions wait until
      // all have been joined.
      if (r && *r) ++found;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 4);
  // The stored update is that of whichever check came last; all four found the same version.
  EXPECT_TRUE(pending.holds_update());
}

}  // namespace

namespace {

TEST(PendingUpdateChecks, OneCheckAtATimeAndEveryWaiterGetsItsAnswer) {
  using namespace tarnveil_desktop_lib::update;
  PendingUpdate pending;
  std::vector<std::string> seen;
  auto waiter = [&](const char* who) {
    // who is copied because the outer lambda's parameter is gone by the time the waiter runs; seen
    // is a reference and outlives the calls.
    return [&seen, who](const CheckAnswer& a) {
      seen.push_back(std::string(who) + ":" + (a ? to_json(*a).dump() : a.error().message));
    };
  };
  EXPECT_TRUE(pending.join_check(waiter("first")));    // runs the check
  EXPECT_FALSE(pending.join_check(waiter("second")));  // shares it
  EXPECT_FALSE(pending.join_check(waiter("third")));
  // Joining alone answers nobody; the waiters are kept until finish_check.
  EXPECT_TRUE(seen.empty());
  pending.finish_check(std::optional<UpdateInfoDto>(UpdateInfoDto{"0.3.0", "0.2.0"}));
  const std::string answer = R"({"version":"0.3.0","currentVersion":"0.2.0"})";
  // Comparing the whole list checks the order of joining and that each waiter was called once.
  EXPECT_EQ(seen, (std::vector<std::string>{"first:" + answer, "second:" + answer, "third:" + answer}));

  // The next request starts a check of its own, and a failure reaches its waiters alike.
  seen.clear();
  EXPECT_TRUE(pending.join_check(waiter("again")));
  EXPECT_FALSE(pending.join_check(waiter("later")));
  pending.finish_check(std::unexpected(UpdateError{UpdateErrorCode::CheckFailed, "update check failed: x"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"again:update check failed: x", "later:update check failed: x"}));
  // A failed check clears the running flag too, so the next caller is again told to run one.
  EXPECT_TRUE(pending.join_check(waiter("fresh")));
}

}  // namespace
