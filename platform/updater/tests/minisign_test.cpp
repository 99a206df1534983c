// The signature check against signatures made by Debian's minisign.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "minisign.hpp"
#include "update_test_kit.hpp"

namespace {

using namespace ovek_updater::detail;
using namespace update_test;

// BLAKE2b-512 over the file's bytes; a prehashed minisign signature covers this digest, not the
// bytes themselves. The descriptor is closed before the result is checked, so the throw on a
// failed digest leaves none open.
std::array<std::uint8_t, 64> digest_of(const fs::path& p) {
  int fd = open(p.c_str(), O_RDONLY);
  auto d = blake2b512_of_fd(fd);
  close(fd);
  if (!d) throw std::runtime_error(d.error());
  return *d;
}

// The member order matters: key and file are initialised from tmp's path, so tmp must come first.
// gtest builds a new fixture for each test, so each one has its own key pair.
class Minisign : public ::testing::Test {
 protected:
  TempDir tmp;
  MinisignKey key{tmp.path() / "a"};
  fs::path file = tmp.path() / "archive.tar.gz";
  void SetUp() override { write_file(file, std::string(100000, 'x') + "end"); }
};

TEST_F(Minisign, AcceptsWhatMinisignSigns) {
  std::string setting = key.pubkey_setting();
  // 152 characters are 38 base64 groups of four, which hold a key text of 112 to 114 bytes.
  EXPECT_EQ(setting.size(), 152u);
  auto pub = parse_public_key_setting(setting);
  ASSERT_TRUE(pub) << pub.error();
  auto sig = parse_signature(key.sign(file));
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_EQ(sig->trusted_comment, "update test");
  EXPECT_TRUE(verify(*pub, *sig, digest_of(file)));
  // The key text itself reads the same.
  auto direct = parse_public_key(key.public_text());
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->key, pub->key);
}

TEST_F(Minisign, RefusesOtherBytesOtherKeysAndAlteredComments) {
  auto pub = parse_public_key_setting(key.pubkey_setting());
  ASSERT_TRUE(pub);
  std::string text = key.sign(file);
  auto sig = parse_signature(text);
  ASSERT_TRUE(sig);

  // Same length, and only the last byte differs, so a digest that stopped short of the file's end
  // would let this pass.
  write_file(tmp.path() / "other", std::string(100000, 'x') + "enD");
  auto bad = verify(*pub, *sig, digest_of(tmp.path() / "other"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "the signature does not match the archive");

  MinisignKey other(tmp.path() / "b");
  auto other_sig = parse_signature(other.sign(file));
  ASSERT_TRUE(other_sig);
  // The archive is the right one here, so only the key differs; the key id gives this case its own
  // message.
  bad = verify(*pub, *other_sig, digest_of(file));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "the signature was made with another key");

  // Same key id, other key material: the signature itself fails.
  auto forged = *other_sig;
  forged.key_id = pub->key_id;
  EXPECT_FALSE(verify(*pub, forged, digest_of(file)));

  // The archive's signature is still valid; what fails is the second, global signature, which
  // covers the first signature together with the trusted comment.
  auto altered = *sig;
  altered.trusted_comment = "update test, altered";
  bad = verify(*pub, altered, digest_of(file));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "the trusted comment's signature does not match");
}

TEST_F(Minisign, RefusesLegacyAndMalformedTexts) {
  // With -l minisign signs the file itself instead of its digest, which verify could not check
  // from a digest.
  auto legacy = parse_signature(key.sign(file, "-l"));
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error(), "the signature is in the legacy (not prehashed) form");

  std::string good = key.sign(file);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature. getline drops the newlines, so the cases below put them back by hand.
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(good);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u);
  // Cutting four characters keeps valid base64 but loses three bytes. Cutting the last line from
  // 88 characters to 80 leaves 60 of a signature's 64 bytes.
  std::vector<std::string> bad_texts = {
      "",
      lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n",           // no global signature
      lines[1] + "\n" + lines[0] + "\n" + lines[2] + "\n" + lines[3],  // lines swapped
      lines[0] + "\n" + lines[1].substr(4) + "\n" + lines[2] + "\n" + lines[3],
      lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\nextra\n",
      lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3].substr(0, 80),
      lines[0] + "\n" + lines[1] + " \n" + lines[2] + "\n" + lines[3],
  };
  for (const auto& t : bad_texts) EXPECT_FALSE(parse_signature(t)) << t;

  for (const char* bad_key : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK",  // one line only
                              "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRPQo="}) {          // short key
    EXPECT_FALSE(parse_public_key_setting(bad_key)) << bad_key;
  }
}

TEST(Base64, DecodesOnlyTheStandardAlphabetWithFill) {
  EXPECT_EQ(*base64_decode("aGVsbG8="), "hello");
  EXPECT_EQ(*base64_decode("aGk="), "hi");
  EXPECT_EQ(*base64_decode("aGV5"), "hey");
  // In turn: fill missing, a space inside, fill in the middle, the URL-safe alphabet's "-", fill
  // at the front.
  for (const char* bad : {"aGVsbG8", "aGVs bG8=", "aG=sbG8=", "aGVs-G8=", "=GVsbG8="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

}  // namespace
