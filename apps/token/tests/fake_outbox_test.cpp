// The authentication outbox in a temporary home.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "metrics_outbox.hpp"
#include "test_support.hpp"

namespace tarnveil_token {
namespace {

using namespace std::chrono;
using token_test::read_file;
using token_test::TempHome;
using token_test::write_file;
namespace fs = std::filesystem;

// A whole number of seconds, so the expected text can hold the literal 1700000000 without any
// rounding.
const system_clock::time_point kAt = system_clock::time_point(seconds(1700000000));

// Looks the folder up anew on every call, so a TempHome must already be in scope; otherwise the
// path would not come from the temporary home.
MetricsOutbox standard() {
  auto outbox = MetricsOutbox::standard();
  EXPECT_TRUE(outbox.has_value());
  return *outbox;
}

TEST(OutboxTest, FolderIsUnderTheUsersHome) {
  // The false argument leaves out the outbox folder, which lets the second check show that asking
  // for the path makes no directory.
  TempHome home(false);
  EXPECT_EQ(standard().directory(), home.home() / ".local/share/com.velmora.tarnveil/metrics-outbox");
  EXPECT_FALSE(fs::exists(home.home() / ".local")) << "naming the folder creates nothing";
}

TEST(OutboxTest, NoHomeGivesNone) {
  // An empty optional stands for a user without a home folder. The hook outlives this test, so the
  // nullptr below has to put the normal lookup back for later tests.
  ovek_system::folders::set_home_lookup_for_testing([] { return std::optional<fs::path>(); });
  EXPECT_FALSE(MetricsOutbox::standard().has_value());
  ovek_system::folders::set_home_lookup_for_testing(nullptr);
}

TEST(OutboxTest, ExactRecordBytesAndName) {
  const std::pair<AuthOutcome, const char*> rows[] = {
      {AuthOutcome::success, "success"},
      {AuthOutcome::wrongPin, "wrong_pin"},
      {AuthOutcome::pinBlocked, "pin_blocked"},
      {AuthOutcome::cardError, "card_error"},
  };
  // The shape of a version 4 UUID in upper case: the third group starts with 4 and the fourth with
  // 8, 9, A or B. regex_match needs the whole name to fit, so a prefix or a second suffix fails.
  static const std::regex name(R"([0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\.json)");
  for (auto [outcome, text] : rows) {
    // A fresh home per row keeps the count at exactly one record.
    TempHome home;
    standard().record(outcome, kAt);
    const auto records = home.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(std::regex_match(records[0].filename().string(), name)) << records[0];
    // Compared as bytes, not as parsed JSON, so key order, the lack of spaces and the missing
    // final newline are all part of the format.
    EXPECT_EQ(read_file(records[0]), std::string(R"({"event":"browser_authentication","outcome":")") + text +
                                         R"(","timestamp":1700000000})");
    // The mask 0777 drops the file type bits from st_mode and leaves the permissions, which must
    // be read and write for the owner alone.
    struct stat st {};
    ASSERT_EQ(::stat(records[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(home.with_suffix(".tmp").empty());
  }
}

// Rounding goes toward zero, not down: -1900 ms gives -1 where a floor would give -2, and -900 ms
// gives a plain 0 without a minus sign.
TEST(OutboxTest, TimestampTruncatesTowardZero) {
  const std::pair<system_clock::duration, const char*> rows[] = {
      {duration_cast<system_clock::duration>(milliseconds(1900)), "1"},
      {duration_cast<system_clock::duration>(milliseconds(-1900)), "-1"},
      {duration_cast<system_clock::duration>(milliseconds(-900)), "0"},
      {system_clock::duration::zero(), "0"},
      {duration_cast<system_clock::duration>(seconds(-4102444800LL)), "-4102444800"},
  };
  for (auto [since, text] : rows) {
    EXPECT_EQ(MetricsOutbox::recordText(AuthOutcome::success, system_clock::time_point(since)),
              std::string(R"({"event":"browser_authentication","outcome":"success","timestamp":)") + text + "}");
  }
  // This text is 82 bytes long with its 11-character timestamp. The bound of 91 is the same text
  // with 20 characters there, the longest a signed 64-bit number can be.
  EXPECT_LE(MetricsOutbox::recordText(AuthOutcome::pinBlocked, system_clock::time_point(seconds(-9223372036LL))).size(),
            91u);
}

TEST(OutboxTest, MarkerDecidesAndAnyObjectCounts) {
  {
    // The second argument leaves out the "enabled" marker while the folder itself exists.
    TempHome home(true, false);
    standard().record(AuthOutcome::success, kAt);
    EXPECT_TRUE(home.records().empty());
  }
  {
    TempHome home(false);  // no folder at all: nothing, and nothing made
    standard().record(AuthOutcome::success, kAt);
    EXPECT_FALSE(fs::exists(home.outbox()));
  }
  {
    TempHome home(true, false);
    // A directory serves as the marker too, so the check asks whether the name exists and not
    // whether it is a regular file.
    fs::create_directory(home.outbox() / "enabled");
    standard().record(AuthOutcome::success, kAt);
    EXPECT_EQ(home.records().size(), 1u);
  }
  {
    TempHome home(true, false);
    // A check that follows links would report this name as missing. The record is still written,
    // so the link itself has to count.
    fs::create_symlink(home.home() / "nowhere", home.outbox() / "enabled");  // dangling
    standard().record(AuthOutcome::success, kAt);
    EXPECT_EQ(home.records().size(), 1u);
  }
}

TEST(OutboxTest, CountLimit) {
  struct Row {
    int json_files;
    bool one_is_folder;
    int tmp_files;
    bool written;
  };
  // The limit is tested before writing: 199 entries let one more in and make 200, while 200 or
  // more refuse.
  const Row rows[] = {
      {199, false, 0, true},
      {200, false, 0, false},
      {201, false, 0, false},
      {199, false, 5, true},   // ".tmp" files and the marker are not counted
      {199, true, 0, true},    // a sub-folder "x.json" counts, so 199 in all
      {200, true, 0, false},
  };
  for (const auto& row : rows) {
    TempHome home;
    for (int i = 0; i < row.json_files; ++i) {
      const auto path = home.outbox() / (std::to_string(i) + ".json");
      // The folder takes the place of "0.json", so the total stays the same: 198 files and one
      // folder for a row of 199.
      if (row.one_is_folder && i == 0) {
        fs::create_directory(home.outbox() / "x.json");
      } else {
        write_file(path, "{}");
      }
    }
    for (int i = 0; i < row.tmp_files; ++i) write_file(home.outbox() / (std::to_string(i) + ".tmp"), "");
    // Present in every row. If it counted, the rows with 199 would stand at 200 and write nothing.
    write_file(home.outbox() / "upper.JSON", "");  // the suffix is case-sensitive
    standard().record(AuthOutcome::wrongPin, kAt);
    EXPECT_EQ(home.records().size(), static_cast<std::size_t>(row.json_files + (row.written ? 1 : 0)))
        << row.json_files << " folder " << row.one_is_folder;
  }
}

TEST(OutboxTest, SameSecondDifferentNames) {
  TempHome home;
  // Both times truncate to 1700000000, so the contents are equal and the two records can differ in
  // name alone. A name built from the second would collide.
  standard().record(AuthOutcome::success, kAt + milliseconds(100));
  standard().record(AuthOutcome::success, kAt + milliseconds(900));
  const auto records = home.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].filename(), records[1].filename());
  EXPECT_EQ(read_file(records[0]), read_file(records[1]));
}

TEST(OutboxTest, PlantedLinkUnderTheTmpNameIsNeverFollowed) {
  TempHome home;
  const std::string uuid = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
  // A fixed UUID makes the temporary name predictable, so a link can be placed there before record
  // runs.
  MetricsOutbox::setUUIDSourceForTesting([&] { return uuid; });
  const fs::path target = home.home() / "victim";
  const fs::path dangling = home.home() / "created-through-link";
  // One link leads to an existing file, which a careless open would overwrite; the other leads
  // nowhere, and opening it for creation would make a new file at its target.
  for (const fs::path& to : {target, dangling}) {
    // Removes the link of the previous pass, not its target, because create_symlink fails on a
    // name that exists. On the first pass there is nothing to remove.
    fs::remove(home.outbox() / (uuid + ".tmp"));
    if (to == target) write_file(target, "original");
    fs::create_symlink(to, home.outbox() / (uuid + ".tmp"));
    standard().record(AuthOutcome::success, kAt);
    EXPECT_TRUE(home.records().empty());
    EXPECT_TRUE(fs::is_symlink(home.outbox() / (uuid + ".tmp"))) << "the link is not ours to remove";
  }
  EXPECT_EQ(read_file(target), "original");
  EXPECT_FALSE(fs::exists(dangling));
}

TEST(OutboxTest, ExistingRecordIsNeverReplaced) {
  TempHome home;
  const std::string uuid = "11111111-2222-4333-8444-555555555555";
  MetricsOutbox::setUUIDSourceForTesting([&] { return uuid; });
  // Takes the final name in advance. A plain rename would replace this file, so the last step has
  // to fail when the name exists and then remove the temporary file.
  write_file(home.outbox() / (uuid + ".json"), "keep");
  standard().record(AuthOutcome::cardError, kAt);
  EXPECT_EQ(read_file(home.outbox() / (uuid + ".json")), "keep");
  EXPECT_TRUE(home.with_suffix(".tmp").empty()) << "our own .tmp is cleaned up";
}

// An empty outcome means that nothing is recorded, as for code 8. Codes 5 and 6 are wrong PINs and
// 7 is a blocked one; the other rows, framework errors included, become cardError.
TEST(OutboxTest, OutcomeOfErrors) {
  const std::pair<ExtensionError, std::optional<AuthOutcome>> rows[] = {
      {DnieError{8, std::nullopt}, std::nullopt},
      {DnieError{5, std::nullopt}, AuthOutcome::wrongPin},
      {DnieError{6, std::uint8_t{2}}, AuthOutcome::wrongPin},
      {DnieError{7, std::uint8_t{0}}, AuthOutcome::pinBlocked},
      {DnieError{1, std::nullopt}, AuthOutcome::cardError},
      {DnieError{2, std::nullopt}, AuthOutcome::cardError},
      {DnieError{4, std::nullopt}, AuthOutcome::cardError},
      {DnieError{9, std::nullopt}, AuthOutcome::cardError},
      {DnieError{12, std::nullopt}, AuthOutcome::cardError},
      {tk::Error(tk::ErrorCode::CanceledByUser), AuthOutcome::cardError},
      {tk::Error(tk::ErrorCode::AuthenticationNeeded), AuthOutcome::cardError},
  };
  for (const auto& [error, outcome] : rows) EXPECT_EQ(MetricsOutbox::outcome(error), outcome);
}

TEST(OutboxTest, RecordFailure) {
  TempHome home;
  standard().recordFailure(DnieError{8, std::nullopt});
  EXPECT_TRUE(home.records().empty());
  standard().recordFailure(DnieError{1, std::nullopt});
  standard().recordFailure(DnieError{5, std::nullopt});
  auto outcomes = home.outcomes();
  // The file names are random, so the order in which records are listed says nothing about the
  // order of writing.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"card_error", "wrong_pin"}));
}

TEST(OutboxTest, ManyWritersAtOnce) {
  TempHome home;
  const auto outbox = standard();
  constexpr int kThreads = 16, kEach = 500;
  // Holds the threads back until all have been started, so that their writes overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) outbox.record(t % 2 ? AuthOutcome::success : AuthOutcome::wrongPin, kAt);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  const auto outcomes = home.outcomes();
  EXPECT_GE(outcomes.size(), 200u);
  // Counting and writing are separate steps. Once 200 records exist, each of the 16 threads can
  // still finish one write whose count it took earlier, so 216 is the most that 8000 attempts may
  // leave.
  EXPECT_LE(outcomes.size(), 200u + kThreads);
  for (const auto& o : outcomes) EXPECT_TRUE(o == "success" || o == "wrong_pin") << o;
  EXPECT_TRUE(home.with_suffix(".tmp").empty());
}

}  // namespace
}  // namespace tarnveil_token
