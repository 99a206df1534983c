/*
 * Exercises how the card settings are decoded, located, loaded and diagnosed. Each test writes
 * small files into its own temporary directory and passes their paths to the settings functions,
 * or names them through the path variable. The parity test uses the JSON library as its reference,
 * while the diagnosis test starts from one valid document and damages it in a single way per case.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <sys/stat.h>

#include "dnie_core/settings_check.hpp"
#include "settings.hpp"
#include "testkit/files.hpp"
#include "testkit/pki.hpp"
#include "virtual_dnie.hpp"
#include "testkit/env.hpp"
#include "testkit/temp_dir.hpp"

using namespace dnie_core;

namespace {

// The decoder is strict: padding may stand only at the end and the length must be a multiple of
// four. "Zg==Zm9v" holds two valid groups but fails because data follows the padding, and a single
// trailing line feed is enough to refuse "Zm9v".
TEST(Settings, Base64) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},        {"Zg==", std::string("f")},   {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")}, {"Zm9vYg==", std::string("foob")},
      {"Zm9", std::nullopt},      {"Zm9v\n", std::nullopt},      {"Z===", std::nullopt},
      {"=m9v", std::nullopt},     {"Zg==Zm9v", std::nullopt},    {"Zm9*", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = settings::base64_decode(c.text);
    // Must be an ASSERT: if the decoder accepted a text whose expected value is empty, the
    // comparison below would dereference an empty optional.
    ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes) << c.text;
    }
  }
}

TEST(Settings, LoadAndPath) {
  const testkit::TempDir tmp("settings-test");
  const auto& dir = tmp.path();
  // Each stream is a temporary destroyed at the end of its statement, so the file is flushed and
  // closed before load opens it.
  std::ofstream(dir / "good.json") << R"({"issuer_certificates": []})";
  std::ofstream(dir / "array.json") << "[1]";
  std::ofstream(dir / "broken.json") << "{";

  auto good = settings::load(dir / "good.json");
  ASSERT_TRUE(good);
  EXPECT_TRUE((*good)["issuer_certificates"].is_array());
  // Valid JSON is not enough: the top level must be an object, so a list is refused just like
  // broken text or an absent file.
  EXPECT_FALSE(settings::load(dir / "array.json"));
  EXPECT_FALSE(settings::load(dir / "broken.json"));
  EXPECT_FALSE(settings::load(dir / "missing.json"));

  testkit::ScopedEnv env;
  env.set(settings::kPathVariable, (dir / "good.json").string());
  EXPECT_EQ(settings::path(), dir / "good.json");
  env.unset(settings::kPathVariable);
  EXPECT_NE(settings::path(), dir / "good.json");
}

}  // namespace

// The settings file's own reader (which keeps the terminal secrets away from the JSON library)
// accepts exactly the files the JSON library accepts as an object.
TEST(Settings, ReadsWhatTheJsonLibraryReads) {
  const testkit::TempDir tmp("settings-parity");
  const auto& dir = tmp.path();
  // The text with the null byte needs its explicit length, 8 + 1 + 22 = 31 bytes. Built from a
  // plain literal it would stop at the null byte and merely repeat the first case.
  const std::string cases[] = {
      std::string("{\"a\": 1}"),
      std::string("\xEF\xBB\xBF{\"a\": [true, false, null, -0.5e-3, \"\\u00e9\\ud83d\\ude00\"]}"),
      std::string("{\"a\": 1}\0junk after a null byte", 31),
      std::string("{\"a\": 1e999}"),
      std::string("{\"a\": 1e-999}"),
      std::string("{\"a\": \"\\ud800\"}"),
      std::string("{\"a\": \"\\udc00\"}"),
      std::string("{\"a\": \"\x01\"}"),
      std::string("{\"a\": \"\xC0\xAF\"}"),
      std::string("{\"a\": \"\xED\xA0\x80\"}"),
      std::string("{\"a\": 01}"),
      std::string("{\"a\": 1,}"),
      std::string("{\"terminals\": {\"user\": [1, {\"x\": \"\\u0041\"}]}, \"b\": [[[]]], \"terminals\": 3}"),
      std::string("{\"a\": 1} {"),
      std::string("[{\"a\": 1}]"),
  };
  for (const auto& text : cases) {
    const auto file = dir / "s.json";
    // Binary mode keeps the bytes exactly as listed, and truncation matters because every case
    // reuses the same file name.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    // With exceptions turned off, a parse failure comes back as a discarded value, so refused
    // texts can be compared like accepted ones.
    const auto reference = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    const bool expected = !reference.is_discarded() && reference.is_object();
    auto got = settings::load(file);
    EXPECT_EQ(got.has_value(), expected) << text;
    if (got && expected) {
      // load leaves out the top-level "terminals" member, so it is removed from a copy of the
      // reference before comparing. In the case with that key twice, both occurrences must be gone
      // and only "b" remains.
      auto without = reference;
      without.erase("terminals");
      EXPECT_EQ(*got, without) << text;
    }
  }
}

// Why a settings file gives the library less than it needs: each problem once, naming the
// file and the line or member, never a secret.
TEST(SettingsProblems, NameTheFileAndTheLineOrMember) {
  const testkit::TempDir tmp("settings-problems");
  const auto key = testkit::pki::rsa_key(2048);
  testkit::pki::CertSpec ca;
  ca.subject = {{"CN", "Issuing CA"}};
  ca.extensions = {testkit::pki::ca_constraints(0), testkit::pki::subject_key_id()};
  // The certificate object is a temporary that lives until the end of this statement; only its DER
  // bytes are kept.
  const Bytes ca_der = testkit::pki::der(testkit::pki::certificate(ca, key.get()).get());
  const std::string terminals = dnie_core::test::shared_pki().settings_json();
  // The terminals' JSON object with the issuers added before its closing brace.
  auto with_issuers = [&](const std::string& list) {
    // Cuts at the last closing brace, so the object must already have a member: the text appended
    // next starts with a comma.
    std::string s = terminals.substr(0, terminals.rfind('}'));
    return s + ", \"issuer_certificates\": " + list + "}\n";
  };
  const std::string good = with_issuers("[\"" + testkit::base64(ca_der) + "\"]");
  const std::string exponent = dnie_core::test::lower_hex(dnie_core::test::shared_pki().pin[0].ifd_private_exponent);
  // Changes the first occurrence only. The searched text must be present, because replace throws
  // when given the position npos.
  auto replace = [&](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };

  // Lines and columns count from 1. In the third line of the broken text, two blanks, the 21
  // characters of the quoted name, a colon, a blank and the bracket fill columns 1 to 26, so the
  // stray comma is reported at column 27. In the last case entry 0 is a real certificate, 7 is not
  // text, and "Zm9v" decodes properly but to three bytes that are no certificate, hence problems
  // for indexes 1 and 2.
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::vector<std::string> problems;  // each a part of one line, in order
  } cases[] = {
      {"good", good, 0600, {}},
      {"readable by others", good, 0644, {"can be read by users other than its owner"}},
      {"readable by the group", good, 0640, {"can be read by users other than its owner"}},
      {"not JSON on line 3", "{\n  \"terminals\": {},\n  \"issuer_certificates\": [,]\n}\n", 0600,
       {"is not a JSON object (line 3, column 27)"}},
      {"empty", "", 0600, {"is not a JSON object (line 1, column 1)"}},
      {"no terminals", R"({"issuer_certificates": []})", 0600, {"no \"terminals\" object"}},
      {"a record field that is not hex",
       replace(good, exponent.substr(0, 8), "zzzzzzzz"), 0600,
       {"terminals.pin[0]: ifd_private_exponent must be 128 bytes of hex"}},
      {"a record field missing", replace(good, "\"ifd_chr\"", "\"ifd_chr_\""), 0600,
       {"terminals.user[0]: ifd_chr is missing"}},
      {"no issuers", terminals, 0600, {"issuer_certificates must be a list"}},
      {"issuers that are not certificates", with_issuers("[\"" + testkit::base64(ca_der) + "\", 7, \"Zm9v\"]"), 0600,
       {"issuer_certificates[1] must be base64 text", "issuer_certificates[2] is not a DER certificate"}},
  };
  for (const Case& c : cases) {
    const auto file = tmp.path() / "card-settings.json";
    std::filesystem::remove(file);
    std::ofstream(file) << c.text;
    // The mode is set explicitly after writing, since the one a new file gets depends on the
    // process umask.
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    const auto got = settings::problems(file);
    // The sizes must match before the loop, which uses the same index for both lists.
    ASSERT_EQ(got.size(), c.problems.size()) << c.name << ": " << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NE(got[i].find(c.problems[i]), std::string::npos) << c.name << ": " << got[i];
      EXPECT_EQ(got[i].find(file.string()), 0u) << c.name << ": " << got[i];
      // Looks for digits 8 to 39 of the private exponent. The non-hex case overwrites just digits
      // 0 to 7, so a message quoting the damaged value would still contain this stretch.
      EXPECT_EQ(got[i].find(exponent.substr(8, 32)), std::string::npos) << c.name;
    }
  }
  // Checked outside the loop because an unreadable file gives a different sentence, in which the
  // path comes last and not first.
  const auto missing = settings::problems(tmp.path() / "none.json");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].find("cannot read the card settings file " + (tmp.path() / "none.json").string()),
            std::string::npos);

  testkit::ScopedEnv env;
  env.set(settings::kPathVariable, (tmp.path() / "none.json").string());
  // The call without an argument takes its file from the path variable and must give the same
  // texts as the call with that path.
  EXPECT_EQ(settings::problems(), missing);
}
