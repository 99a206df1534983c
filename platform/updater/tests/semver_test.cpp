/*
 * Checks parse_version on a version with every part, on malformed texts and on two accepted edge
 * cases, then walks compare along an ascending chain whose versions parse_version reads.
 */
#include <gtest/gtest.h>

#include "semver.hpp"

using ovek_updater::detail::compare;
using ovek_updater::detail::parse_version;

TEST(Semver, ReadsWellFormedVersionsAndRefusesTheRest) {
  auto v = parse_version("1.22.333-rc.1+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->prerelease, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "build.7");
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds; it must be
  // refused, not wrap to 0.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-",
                          "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3 ", " 1.2.3", "1.2.x",
                          "1.2.3-al_pha", "18446744073709551616.0.0", "-1.2.3"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
  EXPECT_TRUE(parse_version("0.0.0"));
  EXPECT_TRUE(parse_version("1.2.3-0a.00b"));  // alphanumeric identifiers may start with 0
}

TEST(Semver, OrdersByPrecedence) {
  // The chain from semver.org, then numeric (not text) order of the core.
  const char* chain[] = {"0.2.0",         "0.10.0",       "1.0.0-alpha",  "1.0.0-alpha.1",
                         "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
                         "1.0.0-rc.1",    "1.0.0",        "1.0.1",        "1.1.0",
                         "2.0.0"};
  // Neighbours are compared both ways round, so a compare that is right in one direction only
  // fails. As text "0.10.0" would sort before "0.2.0".
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto a = parse_version(chain[i]);
    auto b = parse_version(chain[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(compare(*a, *b) < 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_TRUE(compare(*b, *a) > 0) << chain[i + 1] << " > " << chain[i];
  }
  // Build metadata takes no part in precedence, so these two are equal.
  EXPECT_TRUE(compare(*parse_version("1.0.0+a"), *parse_version("1.0.0+b")) == 0);
}
