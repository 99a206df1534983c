/*
 * Tests parse_manifest and is_rfc3339. The fixture makes one real minisign signature for the whole
 * suite and builds a valid manifest around it; the tests then damage a fresh copy, as JSON for
 * wrong fields or as text for what a JSON object cannot hold, and mostly compare the exact error
 * message. The time format is tested apart, without the fixture.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "manifest.hpp"
#include "update_test_kit.hpp"

namespace {

using namespace ovek_updater::detail;
using nlohmann::ordered_json;

// The signature has to be genuine in form, because parse_manifest reads it into its parts. It
// signs a small file and not an archive, which is enough here since nothing is downloaded or
// verified.
class Manifest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the key and signature are not made anew for each
  // one. The results are static because every test gets its own fixture object.
  static void SetUpTestSuite() {
    tmp = new update_test::TempDir;
    update_test::MinisignKey key(tmp->path() / "k");
    update_test::write_file(tmp->path() / "f", "bytes");
    signature = key.sign(tmp->path() / "f");
  }
  static void TearDownTestSuite() { delete tmp; }
  static inline update_test::TempDir* tmp = nullptr;
  static inline std::string signature;

  // Returns a new object on each call, so a change made by one case cannot reach the next.
  // ordered_json keeps the members in the order written, which the edits on the dumped text rely
  // on.
  ordered_json good() const {
    return {{"version", "0.3.0"},
            {"notes", "Fixes"},
            {"pub_date", "2026-05-01T10:00:00Z"},
            {"platforms",
             {{"linux-x86_64", {{"url", "https://updates.example/Ovek-0.3.0.tar.gz"}, {"signature", signature}}},
              {"linux-aarch64", {{"url", "https://updates.example/arm.tar.gz"}, {"signature", signature}}}}}};
  }
};

TEST_F(Manifest, ReadsEveryMember) {
  auto m = parse_manifest(good().dump());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version_text, "0.3.0");
  EXPECT_EQ(m->notes, "Fixes");
  EXPECT_EQ(m->pub_date, "2026-05-01T10:00:00Z");
  ASSERT_EQ(m->platforms.size(), 2u);
  EXPECT_EQ(m->platforms.at("linux-x86_64").url, "https://updates.example/Ovek-0.3.0.tar.gz");
  // Shows that the signature text was decoded, not just stored.
  EXPECT_EQ(m->platforms.at("linux-x86_64").signature.trusted_comment, "update test");
}

TEST_F(Manifest, RefusesEveryBadField) {
  struct Case {
    const char* what;
    std::function<void(ordered_json&)> change;
    const char* error;
  };
  // Each case makes one change to a valid manifest, so the message can only come from that change.
  // Some cases touch linux-x86_64 and one linux-aarch64: an entry is checked even if it is not the
  // one this machine would use.
  const Case cases[] = {
      {"version missing", [](auto& j) { j.erase("version"); }, "the manifest has no \"version\""},
      {"unknown member", [](auto& j) { j["extra"] = 1; }, "the manifest has an unknown member \"extra\""},
      {"version a number", [](auto& j) { j["version"] = 3; }, "\"version\" is not a string"},
      {"version not semver", [](auto& j) { j["version"] = "v0.3"; },
       "\"version\" is not a semantic version: v0.3"},
      {"notes null", [](auto& j) { j["notes"] = nullptr; }, "\"notes\" is not a string"},
      {"pub_date a date only", [](auto& j) { j["pub_date"] = "2026-05-01"; },
       "\"pub_date\" is not an RFC 3339 time: 2026-05-01"},
      {"pub_date month 13", [](auto& j) { j["pub_date"] = "2026-13-01T10:00:00Z"; },
       "\"pub_date\" is not an RFC 3339 time: 2026-13-01T10:00:00Z"},
      {"platforms an array", [](auto& j) { j["platforms"] = ordered_json::array(); },
       "\"platforms\" is not an object"},
      {"entry not an object", [](auto& j) { j["platforms"]["linux-x86_64"] = "x"; },
       "the platform \"linux-x86_64\" is not an object"},
      {"entry without url", [](auto& j) { j["platforms"]["linux-x86_64"].erase("url"); },
       "the platform \"linux-x86_64\" has no \"url\""},
      {"entry with more", [](auto& j) { j["platforms"]["linux-aarch64"]["size"] = 5; },
       "the platform \"linux-aarch64\" has an unknown member \"size\""},
      {"plain http", [](auto& j) { j["platforms"]["linux-x86_64"]["url"] = "http://updates.example/a"; },
       "the platform \"linux-x86_64\": \"url\" is not an https address"},
      {"file address", [](auto& j) { j["platforms"]["linux-x86_64"]["url"] = "file:///etc/passwd"; },
       "the platform \"linux-x86_64\": \"url\" is not an https address"},
      {"signature garbage", [](auto& j) { j["platforms"]["linux-x86_64"]["signature"] = "abc"; },
       "the platform \"linux-x86_64\": \"signature\": the signature is not a minisign signature text"},
  };
  for (const auto& c : cases) {
    auto j = good();
    c.change(j);
    auto m = parse_manifest(j.dump());
    // Must end the test on an unexpected success, since error() may be read only when there is no
    // value.
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error(), c.error) << c.what;
  }
}

TEST_F(Manifest, RefusesDuplicatesAndNonObjects) {
  std::string text = good().dump();
  // Built as text, because a JSON object holds a key once. Dropping the opening brace and putting
  // a new start before it gives {"version":"9.9.9","version":"0.3.0",... with both keys at the top
  // level.
  std::string dup = "{\"version\":\"9.9.9\"," + text.substr(1);
  auto m = parse_manifest(dup);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "the manifest has a duplicate key");
  std::string inner = good().dump();
  // Finds the first "url", the one in the linux-x86_64 entry, and puts another before it, so that
  // duplicates are tested in nested objects too.
  auto pos = inner.find("\"url\"");
  inner.insert(pos, "\"url\":\"https://evil.example/x\",");
  EXPECT_FALSE(parse_manifest(inner));
  EXPECT_EQ(parse_manifest("[1]").error(), "the manifest is not a JSON object");
  EXPECT_EQ(parse_manifest("{\"version\":").error(), "the manifest is not JSON");
  // A complete manifest followed by one more character must fail; parsing may not stop at the
  // closing brace.
  EXPECT_EQ(parse_manifest(text + "x").error(), "the manifest is not JSON");
}

TEST(Rfc3339, AcceptsTheUsualFormsOnly) {
  // Lower-case t and z, fractions of a second and second 60 are allowed. The last time is 11:29:60
  // UTC on the next day, where no leap second falls, so second 60 is accepted without regard to
  // the offset.
  for (const char* ok : {"2026-05-01T10:00:00Z", "2026-05-01t10:00:00.123z", "2026-05-01T10:00:00+02:00",
                         "2026-05-01T23:59:60-11:30"}) {
    EXPECT_TRUE(is_rfc3339(ok)) << ok;
  }
  // Each text is one step from a valid one, such as hour 24, a point with no digits after it, or
  // an offset without its colon. The last has a valid start, so the whole text must match.
  for (const char* bad : {"2026-05-01 10:00:00Z", "2026-05-01T10:00:00", "2026-05-01T24:00:00Z",
                          "2026-05-01T10:00:00.Z", "2026-05-01T10:00:00+0200", "2026-5-01T10:00:00Z",
                          "2026-05-01T10:00:00Zjunk"}) {
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
  }
}

}  // namespace
