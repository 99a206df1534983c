#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "settings.hpp"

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
  auto dir = std::filesystem::temp_directory_path() / ("settings-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "good.json") << R"({"issuer_certificates": []})";
  std::ofstream(dir / "array.json") << "[1]";
  std::ofstream(dir / "broken.json") << "{";

  auto good = settings::load(dir / "good.json");
  ASSERT_TRUE(good);
  EXPECT_TRUE((*good)["issuer_certificates"].is_array());
  EXPECT_FALSE(settings::load(dir / "array.json"));
  EXPECT_FALSE(settings::load(dir / "broken.json"));
  EXPECT_FALSE(settings::load(dir / "missing.json"));

  ::setenv(settings::kPathVariable, (dir / "good.json").c_str(), 1);
  EXPECT_EQ(settings::path(), dir / "good.json");
  ::unsetenv(settings::kPathVariable);
  EXPECT_NE(settings::path(), dir / "good.json");
  std::filesystem::remove_all(dir);
}

}  // namespace
