/*
 * Tests how waiting records are read from the outbox folder: which files count, in what order, how
 * many at once, and what becomes of the others. Each test fills a fresh folder and calls
 * outbox::read, which returns paths and events as two lists in step with each other. Accepted
 * files stay on disk after reading, while refused record files are deleted by the read itself. So
 * the tests look at the folder afterwards as well as at the result.
 */
#include "tarnveil_metrics/outbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "temp_home.hpp"

using namespace tarnveil_desktop_lib::metrics;
using events::AuthOutcome;
using events::BrowserAuthentication;
using metrics_test::read_file;
using metrics_test::write_file;
namespace fs = std::filesystem;

namespace {

std::string record(const char* outcome, long long time) {
  // The text is joined without escaping, so an outcome must hold no quotes or backslashes.
  return std::string(R"({"event":"browser_authentication","outcome":")") + outcome +
         R"(","timestamp":)" + std::to_string(time) + "}";
}

// An upper-case UUID name as the token extension makes them, ordered by `n`.
std::string record_name(int n) {
  char name[64];
  // Eight padded hex digits make the order of names follow the order of numbers: 9 is 00000009, 10
  // is 0000000A and 200 is 000000C8.
  std::snprintf(name, sizeof name, "%08X-0000-4000-8000-000000000000.json", n);
  return name;
}

class Outbox : public metrics_test::TempHome {
 protected:
  // The base class goes first, since the outbox path lies in the home it sets up.
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(outbox());
  }
};

}  // namespace

TEST_F(Outbox, AcceptedRecordsInNameOrder) {
  // Written out of order and with times that fall from A to C, so neither the order of writing nor
  // the timestamp can explain a result sorted by name. B also has its members in another order,
  // which must not matter.
  write_file(outbox() / "C.json", record("card_error", -5));
  write_file(outbox() / "A.json", record("success", 1700000000));
  write_file(outbox() / "B.json", R"({"timestamp":7,"outcome":"wrong_pin","event":"browser_authentication"})");
  write_file(outbox() / "enabled", "");
  write_file(outbox() / "D.tmp", record("success", 1));

  auto r = outbox::read(outbox());
  EXPECT_EQ(r.paths, (std::vector<fs::path>{outbox() / "A.json", outbox() / "B.json", outbox() / "C.json"}));
  EXPECT_EQ(r.events, (std::vector<events::TimedEvent>{{BrowserAuthentication{AuthOutcome::Success}, 1700000000},
                                                        {BrowserAuthentication{AuthOutcome::WrongPin}, 7},
                                                        {BrowserAuthentication{AuthOutcome::CardError}, -5}}));
  // Reading leaves accepted records in place; upload::run removes them after a successful post.
  // The marker and the .tmp file are no records and are left alone.
  for (const char* kept : {"A.json", "B.json", "C.json", "enabled", "D.tmp"}) {
    EXPECT_TRUE(fs::exists(outbox() / kept)) << kept;
  }
}

TEST_F(Outbox, AtMostTwoHundredLowestNames) {
  // Written from the highest number down, so the 200 lowest names are the last ones created.
  for (int i = 250; i > 0; --i) write_file(outbox() / record_name(i), record("success", i));
  auto r = outbox::read(outbox());
  ASSERT_EQ(r.paths.size(), 200u);
  ASSERT_EQ(r.events.size(), 200u);
  EXPECT_EQ(r.paths.front(), outbox() / record_name(1));
  EXPECT_EQ(r.paths.back(), outbox() / record_name(200));
  EXPECT_EQ(r.events.back().second, 200);
  // The other 50 wait, untouched, for the next launch.
  for (int i = 201; i <= 250; ++i) ASSERT_TRUE(fs::exists(outbox() / record_name(i))) << i;
  // With nothing removed in between, a second read returns the same 200 and does not move on to
  // the rest.
  auto again = outbox::read(outbox());
  EXPECT_EQ(again.paths, r.paths);
}

// Each row is the full content of one record file. The limit counts the whole file: ok is 72
// bytes, so 952 spaces bring it to 1,024, which passes, and one more is refused. A timestamp must
// be written as a 64-bit integer: 1.0 and 1e3 are refused although their values are whole, and
// 9223372036854775808 is one above the largest.
TEST_F(Outbox, RecordContent) {
  const std::string ok = record("pin_blocked", 3);
  struct Case {
    const char* what;
    std::string content;
    bool accepted;
  } cases[] = {
      {"as the extension writes it", ok, true},
      {"1,024 bytes with trailing white space", ok + std::string(1024 - ok.size(), ' '), true},
      {"1,025 bytes", ok + std::string(1025 - ok.size(), ' '), false},
      {"white space around", " \n" + ok + "\r\n\t", true},
      {"extra member", R"({"event":"browser_authentication","outcome":"success","timestamp":1,"x":0})", false},
      {"missing member", R"({"event":"browser_authentication","outcome":"success"})", false},
      {"repeated member",
       R"({"event":"browser_authentication","outcome":"success","outcome":"success","timestamp":1})", false},
      {"upper-case outcome", record("WRONG_PIN", 1), false},
      {"hyphenated outcome", record("wrong-pin", 1), false},
      {"unknown outcome", record("cancelled", 1), false},
      {"another event", R"({"event":"app_opened","outcome":"success","timestamp":1})", false},
      {"timestamp as text", R"({"event":"browser_authentication","outcome":"success","timestamp":"1"})", false},
      {"timestamp with a fraction", R"({"event":"browser_authentication","outcome":"success","timestamp":1.5})",
       false},
      {"timestamp as a float", R"({"event":"browser_authentication","outcome":"success","timestamp":1.0})", false},
      {"timestamp with an exponent", R"({"event":"browser_authentication","outcome":"success","timestamp":1e3})",
       false},
      {"largest timestamp", record("success", 9223372036854775807LL), true},
      {"smallest timestamp",
       R"({"event":"browser_authentication","outcome":"success","timestamp":-9223372036854775808})", true},
      {"timestamp beyond 64 bits",
       R"({"event":"browser_authentication","outcome":"success","timestamp":9223372036854775808})", false},
      {"null outcome", R"({"event":"browser_authentication","outcome":null,"timestamp":1})", false},
      {"trailing bytes", ok + "x", false},
      {"two objects", ok + ok, false},
      {"cut short", ok.substr(0, ok.size() - 1), false},
      {"array", "[" + ok + "]", false},
      {"empty", "", false},
      {"invalid UTF-8", R"({"event":"browser_authentication","outcome":"success\xff","timestamp":1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = outbox() / "R.json";
    write_file(path, c.content);
    auto r = outbox::read(outbox());
    EXPECT_EQ(r.paths.size(), c.accepted ? 1u : 0u);
    // Both lists must stay the same length, since an event and its file are matched by position.
    EXPECT_EQ(r.events.size(), r.paths.size());
    EXPECT_EQ(fs::exists(path), c.accepted);  // a refused record is deleted at once
    // Accepted records stay on disk, so the file is removed here to give the next row an empty
    // folder.
    fs::remove(path);
  }
}

TEST_F(Outbox, EntriesThatAreNotRecordFiles) {
  const std::string ok = record("success", 1);
  // The file inside keeps the folder from being empty, so a plain remove cannot delete it.
  write_file(outbox() / "x.json/inside", "");              // a folder named like a record
  ASSERT_EQ(::mkfifo((outbox() / "fifo.json").c_str(), 0600), 0);  // would block a plain open
  // The target holds a valid record, so following the link would show up as an extra path in the
  // result.
  write_file(home_ / "elsewhere.json", ok);
  fs::create_symlink(home_ / "elsewhere.json", outbox() / "link.json");
  fs::create_symlink(home_ / "missing.json", outbox() / "dangling.json");
  // The extension is matched by case, so a valid record under ".JSON" does not count.
  write_file(outbox() / "upper.JSON", ok);
  write_file(outbox() / "good.json", ok);

  auto r = outbox::read(outbox());
  EXPECT_EQ(r.paths, (std::vector<fs::path>{outbox() / "good.json"}));
  EXPECT_TRUE(fs::is_directory(outbox() / "x.json"));  // its deletion fails quietly
  // symlink_status looks at the entry itself. A plain exists follows links and would report the
  // dangling one as gone even if it were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(outbox() / "fifo.json")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(outbox() / "link.json")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(outbox() / "dangling.json")));
  EXPECT_EQ(read_file(home_ / "elsewhere.json"), ok);  // the link's target is neither read nor touched
  EXPECT_EQ(read_file(outbox() / "upper.JSON"), ok);   // not a record name: not read, not removed
}

TEST_F(Outbox, FolderThatCannotBeListed) {
  // A missing folder, and a regular file in place of one, both give empty lists rather than an
  // error or an exception.
  EXPECT_TRUE(outbox::read(outbox() / "missing").paths.empty());
  write_file(outbox() / "file", "x");
  auto r = outbox::read(outbox() / "file");
  EXPECT_TRUE(r.paths.empty());
  EXPECT_TRUE(r.events.empty());
}
