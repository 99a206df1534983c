// Terminal key sets from the settings file, the terminal key, the system random source.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "child_process.hpp"
#include "dnie_core/terminal.hpp"
#include "settings.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"
#include "virtual_dnie.hpp"


using namespace dnie_core;
using dnie_core::test::h;
using dnie_core::test::shared_pki;
using terminal::Terminal;

namespace {

// Keeps the directory alive together with the paths handed out by write, so a test must hold this
// object for as long as it reads the files.
class TempDir {
 public:
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    testkit::write_file(dir_.file(name), text);
    return dir_.file(name);
  }

 private:
  testkit::TempDir dir_{"terminal-test"};
};

// Compares the hex text, so upper and lower case count as different here, unlike in check_tables.
// A field added to Terminal has to be added here too, or a difference in it goes unnoticed.
bool same_record(const Terminal& a, const Terminal& b) {
  return a.root_modulus == b.root_modulus && a.ca_certificate == b.ca_certificate &&
         a.ca_chr == b.ca_chr && a.ifd_certificate == b.ifd_certificate && a.ifd_chr == b.ifd_chr &&
         a.ifd_modulus == b.ifd_modulus && a.ifd_private_exponent == b.ifd_private_exponent;
}

TEST(TerminalTables, LoadFromTheSettingsFile) {
  TempDir dir;
  const auto file = dir.write("settings.json", shared_pki().settings_json());
  auto tables = terminal::load_tables(file);
  ASSERT_TRUE(tables) << tables.error();
  // The expected tables are built straight from the generated keys, without the JSON step, so a
  // field lost or swapped in either writing or reading the file shows up.
  const auto expected = test::to_tables(shared_pki());
  ASSERT_EQ(tables->user.size(), 2u);
  ASSERT_EQ(tables->pin.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(same_record(tables->user[i], expected.user[i])) << i;
    EXPECT_TRUE(same_record(tables->pin[i], expected.pin[i])) << i;
  }
}

TEST(TerminalTables, FaultyFilesAreRefusedWithAReason) {
  const std::string good = shared_pki().settings_json();
  // Damages the finished text, for faults in names and structure. The search text includes the
  // quotes where a member name is meant, so a value cannot match by accident; it must occur, since
  // replace throws on npos.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string chr = test::lower_hex(shared_pki().user[0].ifd_chr);
  // Damages a private copy of the keys and then writes it out, for faults in length or count.
  // Dropping the last byte of a 128-byte value gives 254 hex digits, which is still valid hex but
  // too short.
  auto changed = [](auto change) {
    virtual_card::pki::TestPki pki = shared_pki();
    change(pki);
    return pki.settings_json();
  };
  // In the "not hex" case two digits are exchanged for two other characters, so the text keeps its
  // 24 characters and the refusal can come only from the digits.
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  } cases[] = {
      {"no terminals", R"({"issuers": []})", "no \"terminals\" object"},
      {"not JSON", "{", "is not a JSON object"},
      {"no pin table", replace("\"pin\"", "\"pins\""), "terminals.pin must be a list"},
      {"missing field", replace("\"ifd_chr\"", "\"ifd_chr_\""), "ifd_chr is missing"},
      {"short modulus", changed([](auto& p) { p.user[1].root_modulus.pop_back(); }),
       "root_modulus must be 128 bytes of hex"},
      {"short private exponent", changed([](auto& p) { p.pin[0].ifd_private_exponent.pop_back(); }),
       "ifd_private_exponent must be 128 bytes of hex"},
      {"not hex", replace(chr, "zz" + chr.substr(2)), "ifd_chr must be 12 bytes of hex"},
      {"three records", changed([](auto& p) { p.user.push_back(p.user[0]); }), "exactly two records"},
      {"one record", changed([](auto& p) { p.pin.pop_back(); }), "exactly two records"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto tables = terminal::load_tables(dir.write("s.json", c.text));
    ASSERT_FALSE(tables) << c.name;
    EXPECT_NE(tables.error().find(c.reason), std::string::npos) << c.name << ": " << tables.error();
  }
  // Whether this file is absent or exists with empty text, no tables can come from it.
  EXPECT_FALSE(terminal::load_tables(dir.write("missing/none.json", "")));
}

TEST(TerminalTables, RecordsOfOnePlaceShareRootAndCa) {
  // Records with the same index in the user and pin tables form a pair, and both halves must name
  // the same root and terminal CA.
  auto tables = test::to_tables(shared_pki());
  EXPECT_TRUE(terminal::check_tables(tables));
  // Upper-case hex names the same bytes.
  for (char& c : tables.pin[0].root_modulus) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(terminal::check_tables(tables));
  // Each pin record remains valid by itself, but now stands beside the user record of the other
  // pair; the check stops at index 0.
  std::swap(tables.pin[0], tables.pin[1]);
  auto checked = terminal::check_tables(tables);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "record 0 of both tables must name the same root and terminal CA");
  // set_tables refuses them and keeps what it had.
  ASSERT_TRUE(terminal::set_tables(test::to_tables(shared_pki())));
  EXPECT_FALSE(terminal::set_tables(tables));
  EXPECT_TRUE(same_record((*terminal::PIN_TERMINALS())[0], test::to_tables(shared_pki()).pin[0]));
  // Kind 0 selects the user table. These tables are shared by the whole process, so a refused
  // update must leave both of them as they were.
  EXPECT_TRUE(same_record((*terminal::table_for_kind(0))[1], test::to_tables(shared_pki()).user[1]));
}

TEST(TerminalKey, FromTheRecord) {
  const auto& record = shared_pki().user[0];
  const Terminal t = test::to_terminal(record);
  const crypto::RsaPrivateKey key = Terminal::rsa_key(t);
  EXPECT_EQ(key.size(), 128u);
  // The record holds raw bytes of fixed width, so the key's numbers are written out to that width
  // before comparing; 65537 in three bytes is 01 00 01.
  EXPECT_EQ(crypto::to_fixed(key.public_key().modulus(), 128), record.ifd_modulus);
  EXPECT_EQ(crypto::to_fixed(key.public_key().exponent(), 3), h("010001"));
  // The exponent belongs to the modulus: a checked signature comes out.
  EXPECT_TRUE(key.sign_checked(h("6A0102030405BC")));
}

TEST(OsRandom, FillsLargeBuffersInPieces) {
  terminal::OsRandom random;
  // Starts as zeros, so a part that fill skipped would stay recognisable. Random data ends in 64
  // zero bytes with a chance of 1 in 2^512, too small to disturb the test.
  Bytes buffer(1000, 0);
  ASSERT_TRUE(random.fill(buffer));
  // A zero run of 64 bytes at the end would mean a piece was left unfilled.
  EXPECT_FALSE(std::all_of(buffer.end() - 64, buffer.end(), [](std::uint8_t b) { return b == 0; }));
  Bytes empty;
  // A request for no bytes counts as success, not as a failed read.
  EXPECT_TRUE(random.fill(empty));
  EXPECT_TRUE(terminal::os_random().fill(buffer));
}

TEST(SettingsSecrets, WipeStringsZeroesEveryText) {
  auto doc = nlohmann::json::parse(R"({"a": "secret", "b": ["x", {"c": "yz"}], "n": 3})");
  settings::wipe_strings(doc);
  // Wiping overwrites characters but keeps the length: "secret" becomes six null characters, not
  // an empty string. The next lines show that it reaches into lists and nested objects, and that
  // numbers stay as they are.
  EXPECT_EQ(doc["a"].get<std::string>(), std::string(6, '\0'));
  EXPECT_EQ(doc["b"][0].get<std::string>(), std::string(1, '\0'));
  EXPECT_EQ(doc["b"][1]["c"].get<std::string>(), std::string(2, '\0'));
  EXPECT_EQ(doc["n"], 3);
}

// Run in a child process: the settings document is read once per process.
TEST(SettingsSecrets, DISABLED_CurrentInChild) {
  // Without the variable there is no prepared file to check against, for instance when someone
  // runs the disabled tests directly.
  if (!std::getenv(settings::kPathVariable)) GTEST_SKIP() << "only run by CurrentLeavesTerminalsOut";
  const auto& doc = settings::current();
  EXPECT_FALSE(doc.contains("terminals"));
  // Proves that the file was really read: an empty document would also lack "terminals", but would
  // give the default 0 here.
  EXPECT_EQ(doc.value("other", 0), 7);
  // The terminal tables still come from the file.
  const auto from_file = terminal::load_tables(std::getenv(settings::kPathVariable));
  ASSERT_TRUE(from_file);
  // Neither table was set by hand in this process, so what these accessors return must match a
  // direct load of the same file.
  const auto user = terminal::USER_TERMINALS();
  ASSERT_EQ(user->size(), 2u);
  EXPECT_TRUE(same_record((*user)[1], from_file->user[1]));
  EXPECT_TRUE(same_record((*terminal::PIN_TERMINALS())[0], from_file->pin[0]));
}

TEST(SettingsSecrets, CurrentLeavesTerminalsOut) {
  TempDir dir;
  std::string json = shared_pki().settings_json();
  // Position 1 is just after the opening brace. The inserted text ends in a comma, so the object
  // must already have a member.
  json.insert(1, "\"other\": 7, ");
  const std::string file = dir.write("settings.json", json).string();
  test_support::run_test_in_child("SettingsSecrets.DISABLED_CurrentInChild", settings::kPathVariable,
                                  file);
}

}  // namespace
