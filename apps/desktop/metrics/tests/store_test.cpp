/*
 * Checks the metrics settings store and its outbox against real files, without any network.
 * MetricsStore::open reads the settings and brings the outbox into line with them: it makes the
 * marker when consent holds and clears the outbox when it does not. set_enabled saves a change and
 * returns the events to send, an empty list when there are none, or an error when the save fails.
 * The tests therefore put their files in place before open, or between open and set_enabled when
 * the save itself has to fail. Links, FIFOs and folders in the place of files test that nothing
 * outside the data folder is touched.
 */
#include "tarnveil_metrics/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "tarnveil_metrics/outbox.hpp"
#include "temp_home.hpp"

using namespace tarnveil_desktop_lib::metrics;
using namespace tarnveil_desktop_lib::metrics::store;
using metrics_test::read_file;
using metrics_test::write_file;
namespace fs = std::filesystem;

namespace {

// The third group starts with the version digit 4 and the fourth with the variant digit 8, 9, a or
// b. Upper-case digits don't match.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

std::vector<std::string> event_names(const std::vector<events::Event>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.emplace_back(events::name(e));
  return out;
}

// Gives each test a store on the data folder of its own temporary home. Nothing is opened in
// advance, so a test can arrange the files first.
class Store : public metrics_test::TempHome {
 protected:
  MetricsStore open_store(bool managed = false) { return MetricsStore::open(data(), true, managed); }
  // Opens on a thread of its own, so that a wait shows as no answer within 20 s, not as a
  // hung test (the thread is left behind then).
  std::optional<MetricsStore> open_store_within_20s() {
    // Shared with the thread, because after a time-out this function returns while the thread may
    // still need the promise.
    auto promise = std::make_shared<std::promise<MetricsStore>>();
    auto opened = promise->get_future();
    // The folder is copied into the thread for the same reason: the fixture may be gone before
    // open returns.
    std::thread([promise, folder = data()] { promise->set_value(MetricsStore::open(folder, true, false)); }).detach();
    // A future taken from a promise does not wait in its destructor, as one from std::async would,
    // so the early return really returns.
    if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
    return opened.get();
  }
  // Records, a half-written record, the marker and things that are not records.
  void fill_outbox() {
    // "C.JSON" tests the case of the extension, and "sub.json" is a folder whose own name looks
    // like that of a record.
    for (const char* name : {"A.json", "B.tmp", "enabled", "C.JSON", "notes.txt", "sub.json/inner.json"}) {
      write_file(outbox() / name, "x");
    }
  }
  // The counterpart of fill_outbox: the record, the half-written record and the marker are gone,
  // and the rest is still there.
  void expect_outbox_cleared() {
    EXPECT_FALSE(fs::exists(outbox() / "A.json"));
    EXPECT_FALSE(fs::exists(outbox() / "B.tmp"));
    EXPECT_FALSE(fs::exists(outbox() / "enabled"));
    EXPECT_TRUE(fs::exists(outbox() / "C.JSON"));
    EXPECT_TRUE(fs::exists(outbox() / "notes.txt"));
    EXPECT_TRUE(fs::exists(outbox() / "sub.json/inner.json"));
  }
};

}  // namespace

// Missing members take their defaults and unknown ones are ignored, but a wrong type, a repeated
// member, text after the object or invalid UTF-8 rejects the whole file. Null is accepted for
// installId only, where it means no identifier.
TEST(SettingsFile, StrictReading) {
  struct Case {
    const char* text;
    std::optional<Settings> expected;
  } cases[] = {
      {R"({"enabled":true})", Settings{true, false, std::nullopt, false}},
      {R"({"enabled":true,"asked":true,"installId":"abc","installReported":true})",
       Settings{true, true, "abc", true}},
      {R"({"installId":null})", Settings{}},
      {R"({})", Settings{}},
      {" \n{\"asked\":true} \t\r\n", Settings{false, true, std::nullopt, false}},
      {R"({"enabled":false,"theme":"dark","extra":{"x":[1,2]}})", Settings{}},
      {R"({"enabled":"yes"})", std::nullopt},
      {R"({"enabled":1})", std::nullopt},
      {R"({"enabled":null})", std::nullopt},
      {R"({"installId":5})", std::nullopt},
      {R"({"installReported":"true"})", std::nullopt},
      {R"({"enabled":true,"enabled":true})", std::nullopt},
      {R"({"asked":false,"asked":true})", std::nullopt},
      {R"({"enabled":true} x)", std::nullopt},
      {R"({"enabled":true}{})", std::nullopt},
      {R"({"enabled":true)", std::nullopt},
      {R"([{"enabled":true}])", std::nullopt},
      {"true", std::nullopt},
      {"", std::nullopt},
      {"{\"installId\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_settings(c.text), c.expected) << c.text;
}

// The exact text matters because other tests compare the saved file byte for byte. An absent
// identifier is written as null, which the reader accepts, so writing and reading give the same
// settings back.
TEST(SettingsFile, CompactWriterInMemberOrder) {
  EXPECT_EQ(serialize(Settings{}), R"({"enabled":false,"asked":false,"installId":null,"installReported":false})");
  EXPECT_EQ(serialize(Settings{true, true, "0f8fad5b-d9cb-469f-a165-70867728950e", true}),
            R"({"enabled":true,"asked":true,"installId":"0f8fad5b-d9cb-469f-a165-70867728950e","installReported":true})");
  const Settings s{false, true, "id", true};
  EXPECT_EQ(parse_settings(serialize(s)), s);
}

TEST(ConsentDto, JsonOrder) {
  // ordered_json keeps the order in which members are added; plain json would sort them by name
  // and put asked first.
  nlohmann::ordered_json j = MetricsConsentDto{true, false, true, false};
  EXPECT_EQ(j.dump(), R"({"available":true,"enabled":false,"asked":true,"managed":false})");
}

TEST_F(Store, OpenEnabledCreatesTheMarker) {
  write_file(settings_file(), R"({"enabled":true})");
  auto store = open_store();
  EXPECT_EQ(store.settings(), (Settings{true, false, std::nullopt, false}));
  EXPECT_TRUE(store.consent_effective());
  EXPECT_TRUE(fs::is_regular_file(outbox() / "enabled"));
  // The marker carries no content; its presence is the whole message.
  EXPECT_EQ(fs::file_size(outbox() / "enabled"), 0u);
  EXPECT_EQ(read_file(settings_file()), R"({"enabled":true})");  // never rewritten by open
}

// The switch overrides a file with full consent: enabled reads false and the outbox is cleared,
// while asked is still taken from the file.
TEST_F(Store, OpenManagedClearsTheOutboxWhateverTheFileSays) {
  write_file(settings_file(), R"({"enabled":true,"asked":true,"installId":"x","installReported":true})");
  fill_outbox();
  auto store = open_store(/*managed=*/true);
  EXPECT_FALSE(store.consent_effective());
  EXPECT_EQ(store.consent(), (MetricsConsentDto{true, false, true, true}));
  expect_outbox_cleared();
}

// An unreadable setting counts as no consent, so the outbox is cleared as after an opt-out. The
// invalid file itself is left as it was.
TEST_F(Store, OpenInvalidFileGivesDefaultsAndClears) {
  write_file(settings_file(), R"({"enabled":"yes"})");
  fill_outbox();
  auto store = open_store();
  EXPECT_EQ(store.settings(), Settings{});
  expect_outbox_cleared();
  EXPECT_EQ(read_file(settings_file()), R"({"enabled":"yes"})");
}

TEST_F(Store, FirstOptInThenOptOutThenOptIn) {
  auto store = open_store();
  // Opening without settings leaves no trace on disk; the folder appears with the first save.
  EXPECT_FALSE(fs::exists(data()));

  auto first = store.set_enabled(true);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(event_names(*first), (std::vector<std::string>{"app_installed", "app_opened"}));
  const Settings& s = store.settings();
  EXPECT_TRUE(s.enabled && s.asked && s.install_reported);
  ASSERT_TRUE(s.install_id.has_value());
  EXPECT_TRUE(std::regex_match(*s.install_id, kUuidV4)) << *s.install_id;
  // Copied, because the opt-out sets installId to null and the comparison with the second
  // identifier comes later.
  const std::string first_id = *s.install_id;
  EXPECT_EQ(read_file(settings_file()),
            R"({"enabled":true,"asked":true,"installId":")" + first_id + R"(","installReported":true})");
  EXPECT_TRUE(fs::is_regular_file(outbox() / "enabled"));
  // The save writes this name first and renames it, so nothing may be left under it.
  EXPECT_FALSE(fs::exists(data() / "metrics.json.tmp"));

  // Also writes a byte into the existing marker; the opt-out has to delete it whatever it
  // contains.
  fill_outbox();
  auto off = store.set_enabled(false);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->empty());
  expect_outbox_cleared();
  // Only installReported keeps its value. That is why the next opt-in returns app_opened alone.
  EXPECT_EQ(read_file(settings_file()), R"({"enabled":false,"asked":true,"installId":null,"installReported":true})");
  EXPECT_EQ(store.consent(), (MetricsConsentDto{true, false, true, false}));

  auto again = store.set_enabled(true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(event_names(*again), (std::vector<std::string>{"app_opened"}));
  ASSERT_TRUE(store.settings().install_id.has_value());
  EXPECT_NE(*store.settings().install_id, first_id);
  EXPECT_TRUE(std::regex_match(*store.settings().install_id, kUuidV4));

  // A later launch reads back what was saved.
  auto reopened = open_store();
  EXPECT_EQ(reopened.settings(), store.settings());
}

// Enabling twice is not a new answer: no event, no new identifier and no save. asked is false in
// the prepared file, so a save as after a real opt-in would show as a changed text.
TEST_F(Store, EnablingWhileEnabledChangesNothing) {
  const std::string text = R"({"enabled":true,"asked":false,"installId":"kept","installReported":false})";
  write_file(settings_file(), text);
  auto store = open_store();
  auto r = store.set_enabled(true);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(read_file(settings_file()), text);
  EXPECT_FALSE(store.settings().asked);
}

// Disabling is not skipped when the setting is already off, unlike enabling. It records that the
// user was asked, and it clears records that arrived in the meantime.
TEST_F(Store, DisablingAFreshInstallation) {
  auto store = open_store();
  ASSERT_TRUE(store.set_enabled(false).has_value());
  // installReported stays false, since no opt-in has reported the installation yet.
  EXPECT_EQ(read_file(settings_file()), R"({"enabled":false,"asked":true,"installId":null,"installReported":false})");
  // Disabling again still saves (and clears).
  write_file(outbox() / "late.json", "x");
  ASSERT_TRUE(store.set_enabled(false).has_value());
  EXPECT_FALSE(fs::exists(outbox() / "late.json"));
}

// Both directions succeed with no events and write nothing, so a caller can't tell the switch from
// an error; it has to read managed.
TEST_F(Store, ManagedSwitchMakesSetEnabledDoNothing) {
  auto store = open_store(/*managed=*/true);
  for (bool enable : {true, false}) {
    auto r = store.set_enabled(enable);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
  }
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_FALSE(fs::exists(outbox() / "enabled"));
  EXPECT_EQ(store.consent(), (MetricsConsentDto{true, false, false, true}));
}

TEST_F(Store, UnavailableDoesNothing) {
  // Available is false here: the call succeeds with an empty list, and no settings file appears.
  auto store = MetricsStore::open(data(), /*available=*/false, false);
  auto r = store.set_enabled(true);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST(StoreWithoutFolder, AskedAndNoDataFolder) {
  auto store = MetricsStore::open(std::nullopt, true, false);
  // asked is worked out from the missing folder, not stored: the settings below are still the
  // defaults, where it is false.
  EXPECT_EQ(store.consent(), (MetricsConsentDto{true, false, true, false}));
  auto r = store.set_enabled(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "metricsSaveFailed");
  EXPECT_EQ(r.error().message(), "could not save the metrics settings: no data folder");
  EXPECT_EQ(store.settings(), Settings{});
  // Has no result to check; the test passes if the call returns normally.
  store.create_marker();  // nothing to do, and no failure
}

TEST_F(Store, SaveFailuresKeepThePreviousFile) {
  const std::string before = R"({"enabled":false,"asked":true,"installId":null,"installReported":true})";
  struct Case {
    const char* what;
    void (*arrange)(const fs::path& data);
    const char* system_text;
  } cases[] = {
      {"the temporary name is taken by a folder",
       [](const fs::path& d) { fs::create_directories(d / "metrics.json.tmp/x"); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data());
    write_file(settings_file(), before);
    auto store = open_store();
    // Comes after open, so that the obstacle meets the save and not the opening.
    c.arrange(data());
    auto r = store.set_enabled(true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), std::string("could not save the metrics settings: ") + c.system_text);
    // The old file is replaced only by the final rename, which is never reached here.
    EXPECT_EQ(read_file(settings_file()), before);
    EXPECT_FALSE(store.settings().enabled);  // the store kept its old settings
    EXPECT_FALSE(fs::exists(outbox() / "enabled"));
  }
}

// Anything but a regular file within the size limit counts as no settings. Apart from the FIFO,
// each case holds valid, enabled settings, so reading them after all would show as enabled.
TEST_F(Store, ASettingsFileThatIsNotAPlainSmallFileReadsAsDefaults) {
  const std::string enabled = R"({"enabled":true,"asked":true,"installId":"x","installReported":true})";
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const fs::path elsewhere = home_ / "elsewhere.json";
  const std::vector<Case> cases = {
      {"a FIFO (nobody writes it)", [&] { ASSERT_EQ(::mkfifo(settings_file().c_str(), 0600), 0); }},
      {"a link to valid settings",
       [&] {
         write_file(elsewhere, enabled);
         fs::create_symlink(elsewhere, settings_file());
       }},
      {"valid settings padded past the limit",
       [&] { write_file(settings_file(), enabled + std::string(kMaxSettingsBytes, ' ')); }},
      {"a huge file", [&] {
         write_file(settings_file(), enabled);
         fs::resize_file(settings_file(), 1ull << 30);  // sparse: no gigabyte written
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder is made anew in each pass because mkfifo and create_symlink fail when the name is
    // already taken.
    fs::remove_all(data());
    fs::create_directories(data());
    c.arrange();
    auto store = open_store_within_20s();
    ASSERT_TRUE(store) << "opening waits";
    EXPECT_EQ(store->settings(), Settings{});
    EXPECT_FALSE(store->consent().enabled);
  }
  // Just under the limit is still read.
  fs::remove_all(data());
  // The padding fills the file to exactly kMaxSettingsBytes, so the limit itself is still
  // accepted.
  write_file(settings_file(), enabled + std::string(kMaxSettingsBytes - enabled.size(), ' '));
  EXPECT_TRUE(open_store().settings().enabled);
}

TEST_F(Store, PlantedLinksAreNeverWrittenThrough) {
  const fs::path target = home_ / "precious.txt";
  const std::string precious = "keep me\n";
  // Restores the target too, so each part starts with the known text and can detect a write to it.
  const auto reset = [&] {
    fs::remove_all(data());
    fs::create_directories(data());
    write_file(target, precious);
  };

  // A link as the temporary file: replaced, its target untouched, the save done.
  reset();
  fs::create_symlink(target, data() / "metrics.json.tmp");
  auto store = open_store();
  ASSERT_TRUE(store.set_enabled(true).has_value());
  EXPECT_EQ(read_file(target), precious);
  EXPECT_TRUE(parse_settings(read_file(settings_file()))->enabled);
  // symlink_status looks at the name itself, so a link left behind would be noticed whatever it
  // points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data() / "metrics.json.tmp")));
  struct stat st{};
  // lstat does not follow links: S_ISREG holds only if the settings are a file of their own.
  ASSERT_EQ(::lstat(settings_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask keeps the permission bits and drops the file type, leaving read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the file holds the installation identifier";

  // A link as the marker: replaced by an empty file of its own.
  for (bool at_open : {true, false}) {
    SCOPED_TRACE(at_open ? "marker made at start-up" : "marker made at opt-in");
    reset();
    fs::create_directories(outbox());
    fs::create_symlink(target, outbox() / "enabled");
    if (at_open) {
      // Consent is already in the file, so open itself makes the marker; in the other pass
      // set_enabled does.
      write_file(settings_file(), R"({"enabled":true,"installId":"x"})");
      (void)open_store();
    } else {
      ASSERT_TRUE(open_store().set_enabled(true).has_value());
    }
    EXPECT_EQ(read_file(target), precious);
    ASSERT_EQ(::lstat((outbox() / "enabled").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
  }
  // A FIFO as the marker does not hold start-up.
  reset();
  fs::create_directories(outbox());
  // Opening a FIFO for writing would wait for a reader, so the marker can't be made by simply
  // opening the existing name.
  ASSERT_EQ(::mkfifo((outbox() / "enabled").c_str(), 0644), 0);
  write_file(settings_file(), R"({"enabled":true,"installId":"x"})");
  ASSERT_TRUE(open_store_within_20s()) << "opening waits";
  ASSERT_EQ(::lstat((outbox() / "enabled").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The outbox is itself a link to a folder with files of the user's. Clearing, making the marker,
// reading and deleting all have to leave that folder alone, and the link as well.
TEST_F(Store, AnOutboxThatIsALinkToAnotherFolderLosesNothing) {
  const fs::path other = home_ / "Documents";
  // The names are ones that clearing would delete in a real outbox, and 0123.json is a valid
  // record.
  std::map<std::string, std::string> files = {
      {"report.json", "{}"}, {"draft.tmp", "half"}, {"enabled", ""},
      {"0123.json", R"({"event":"browser_authentication","outcome":"success","timestamp":1})"}};
  for (const auto& [name, bytes] : files) write_file(other / name, bytes);
  const auto unchanged = [&] {
    for (const auto& [name, bytes] : files) {
      EXPECT_TRUE(fs::exists(other / name)) << name;
      EXPECT_EQ(read_file(other / name), bytes) << name;
    }
  };
  fs::create_directories(data());
  fs::create_symlink(other, outbox());

  (void)open_store();  // no consent: the outbox is cleared
  unchanged();
  write_file(settings_file(), R"({"enabled":true,"installId":"x"})");
  auto store = open_store();  // consent: the marker is made
  unchanged();
  auto read = outbox::read(outbox());
  // The valid record behind the link is not picked up, so it is neither sent nor deleted later.
  EXPECT_TRUE(read.paths.empty());
  unchanged();
  ASSERT_TRUE(store.set_enabled(false).has_value());  // opt-out clears again
  unchanged();
  // Even paths named outright are not deleted when they lead through the link.
  outbox::remove_records({outbox() / "0123.json", outbox() / "report.json"});
  unchanged();
  EXPECT_TRUE(fs::is_symlink(outbox()));
}

TEST_F(Store, RenameFailureRemovesTheTemporaryFile) {
  auto store = open_store();
  // The temporary file can still be written beside the folder, so it is the rename that fails and
  // the clean-up has something to remove.
  fs::create_directories(settings_file() / "occupied");  // a non-empty folder cannot be replaced
  auto r = store.set_enabled(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "metricsSaveFailed");
  // rfind from position 0 tests for a beginning; the system's own text after it is left open.
  EXPECT_EQ(r.error().message().rfind("could not save the metrics settings: ", 0), 0u);
  EXPECT_FALSE(fs::exists(data() / "metrics.json.tmp"));
  EXPECT_TRUE(fs::is_directory(settings_file()));
}

// Opening succeeds although the folder can't exist; the problem shows at the first save. Opting
// out reports it too, as the answer could not be stored.
TEST_F(Store, DataFolderUnderAFile) {
  write_file(home_ / ".local/share", "not a folder");
  auto store = open_store();
  auto r = store.set_enabled(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "could not save the metrics settings: Not a directory");
}

// The extension is compared with its case and only the last one counts: "e.json.bak" ends in .bak,
// and "json" has none. Folders are not entered, nor removed for their names.
TEST(ClearOutbox, OnlyExactExtensionsAtTheTop) {
  testkit::TempDir folder("tarnveil-outbox");
  const fs::path dir = folder.path();
  for (const char* name : {"enabled", "a.json", "b.tmp", "c.JSON", "d.TMP", "e.json.bak", "f.txt", "json",
                           "sub.json/x.json", "sub.tmp/y.tmp"}) {
    write_file(dir / name, "x");
  }
  // The link goes as an entry of the outbox, while f.txt, which it points to, has to stay.
  fs::create_symlink(dir / "f.txt", dir / "link.json");
  clear_outbox(dir);
  for (const char* gone : {"enabled", "a.json", "b.tmp", "link.json"}) {
    // Checks the entry itself, so a link that is still there would count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / gone))) << gone;
  }
  for (const char* kept : {"c.JSON", "d.TMP", "e.json.bak", "f.txt", "json", "sub.json/x.json", "sub.tmp/y.tmp"}) {
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  }
  folder.remove();
  clear_outbox(dir);  // a missing folder is no failure
}
