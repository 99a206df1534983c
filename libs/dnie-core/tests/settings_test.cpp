#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "settings.hpp"
#include "testkit/env.hpp"
#include "testkit/temp_dir.hpp"

using namespace dnie_core;

namespace {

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
    ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes) << c.text;
    }
  }
}

TEST(Settings, LoadAndPath) {
  const testkit::TempDir tmp("settings-test");
  const auto& dir = tmp.path();
  std::ofstream(dir / "good.json") << R"({"issuer_certificates": []})";
  std::ofstream(dir / "array.json") << "[1]";
  std::ofstream(dir / "broken.json") << "{";

  auto good = settings::load(dir / "good.json");
  ASSERT_TRUE(good);
  EXPECT_TRUE((*good)["issuer_certificates"].is_array());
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
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    const auto reference = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    const bool expected = !reference.is_discarded() && reference.is_object();
    auto got = settings::load(file);
    EXPECT_EQ(got.has_value(), expected) << text;
    if (got && expected) {
      auto without = reference;
      without.erase("terminals");
      EXPECT_EQ(*got, without) << text;
    }
  }
}
