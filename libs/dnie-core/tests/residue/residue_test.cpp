// Secrets left in released memory. This executable replaces the global allocation functions:
// while a check runs, every block given back through operator delete is scanned for a marker
// planted in the secret before it goes back to the heap. It is its own executable so that the
// other suites keep the ordinary allocator.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <string_view>

#include "dnie_core/crypto.hpp"
#include "dnie_core/terminal.hpp"
#include "settings.hpp"
#include "testkit/files.hpp"
#include "testkit/replaced_new.hpp"
#include "testkit/temp_dir.hpp"

namespace {

std::atomic<bool> scanning{false};
std::atomic<std::size_t> released_blocks{0};
std::atomic<std::size_t> marked_blocks{0};
const void* marker = nullptr;
std::size_t marker_size = 0;

}  // namespace

// Every block of this program; a release while scanning looks for the marker in the whole block.
void testkit_allocated(const testkit::Block&) {}
void testkit_releasing(const testkit::Block& block) noexcept {
  if (!scanning.load(std::memory_order_relaxed)) return;
  ++released_blocks;
  if (marker_size != 0 && block.size >= marker_size &&
      ::memmem(block.data, block.size, marker, marker_size) != nullptr) {
    ++marked_blocks;
  }
}

namespace {

using namespace dnie_core;

// Scans the blocks released while it lives for `secret`; hits() counts those that held it.
class Scan {
 public:
  explicit Scan(std::string_view secret) {
    marker = secret.data();
    marker_size = secret.size();
    released_blocks = 0;
    marked_blocks = 0;
    scanning = true;
  }
  ~Scan() { stop(); }
  void stop() {
    scanning = false;
    marker_size = 0;
  }
  std::size_t hits() const { return marked_blocks.load(); }
  std::size_t released() const { return released_blocks.load(); }
};

// Hex text and its bytes: the text is what the file holds, the bytes what unhex makes of it.
const std::string kMarkerText = "5ec7e75ec7e7ab1e";
const std::string kMarkerBytes = "\x5e\xc7\xe7\x5e\xc7\xe7\xab\x1e";

std::string repeat(const std::string& s, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += s;
  return out;
}

std::string record(const std::string& exponent_member) {
  return R"({"root_modulus": ")" + repeat("ab", 128) + R"(", "ca_certificate": ")" +
         repeat("cd", 210) + R"(", "ca_chr": ")" + repeat("ef", 8) + R"(", "ifd_certificate": ")" +
         repeat("12", 209) + R"(", "ifd_chr": ")" + repeat("34", 12) + R"(", "ifd_modulus": ")" +
         repeat("56", 128) + R"(", )" + exponent_member + "}";
}

std::string exponent(const std::string& value) { return "\"ifd_private_exponent\": " + value; }

// A settings file whose first "pin" record holds the marker as its exponent.
std::string settings(const std::string& pin_exponent_member, const std::string& after = "") {
  const std::string plain = record(exponent("\"" + repeat("77", 128) + "\""));
  return R"({"issuer_certificates": ["QUJD"], "terminals": {"user": [)" + plain + ", " + plain +
         R"(], "pin": [)" + record(pin_exponent_member) + ", " + plain + "]}" + after + "}";
}

class Files : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& text) {
    const auto path = dir_.file("settings.json");
    testkit::write_file(path, text);
    return path;
  }
  testkit::TempDir dir_{"residue-test"};
};

// The detector itself: a plain copy of the marker that is released is seen.
TEST(Residue, ScanSeesAReleasedCopy) {
  const std::string secret = repeat(kMarkerText, 4);
  Scan scan(kMarkerText);
  { std::string copy(secret.begin(), secret.end()); }  // NOLINT(bugprone-unused-local-non-trivial-variable): released unread on purpose
  scan.stop();
  EXPECT_GE(scan.hits(), 1u);
  EXPECT_GE(scan.released(), 1u);
}

TEST_F(Files, TerminalTablesLeaveNoExponentBehind) {
  const std::string marked = "\"" + repeat(kMarkerText, 16) + "\"";
  const std::string whole = settings(exponent(marked));
  struct Case {
    const char* name;
    std::string text;
    bool json;   // the document is JSON
    bool loads;  // and its tables are good
  } cases[] = {
      {"well formed", whole, true, true},
      {"cut inside the exponent", whole.substr(0, whole.find(kMarkerText) + 100), false, false},
      {"syntax error after the tables", settings(exponent(marked), R"(, "other": tru)"), false, false},
      {"syntax error right after the exponent", settings(exponent(marked + " :")), false, false},
      {"exponent inside a list", settings(exponent("[" + marked + ", 1]")), true, false},
      {"exponent given twice", settings(exponent(marked) + ", " + exponent(marked)), true, true},
      {"exponent with escapes",
       settings(exponent("\"\\u0035" + repeat(kMarkerText, 16).substr(1) + "\"")), true, true},
  };
  for (const auto& c : cases) {
    const auto file = write(c.text);
    for (const std::string* secret : {&kMarkerText, &kMarkerBytes}) {
      bool loaded = false, exponent_read = false, read = false, left_out = false;
      Scan scan(*secret);
      {
        auto tables = terminal::load_tables(file);
        loaded = tables.has_value();
        if (tables) {
          const auto& d = tables->pin[0].ifd_private_exponent;
          exponent_read = std::string_view(d.data(), d.size()).find(kMarkerText.substr(2)) !=
                          std::string_view::npos;
        }
        // The other members of the same file, as the issuer list reads them.
        auto doc = settings::load(file);
        read = doc.has_value();
        left_out = doc && !doc->contains("terminals") && (*doc)["issuer_certificates"][0] == "QUJD";
      }
      scan.stop();
      EXPECT_EQ(loaded, c.loads) << c.name;
      EXPECT_EQ(exponent_read, c.loads) << c.name;
      EXPECT_EQ(read, c.json) << c.name;
      EXPECT_EQ(left_out, c.json) << c.name;
      EXPECT_GT(scan.released(), 0u) << c.name;
      EXPECT_EQ(scan.hits(), 0u) << c.name << ": released blocks still held the exponent";
    }
  }
}

// An RSA-1024 key made by OpenSSL, as the library's key.
crypto::RsaPrivateKey generated_key() {
  EVP_PKEY* pkey = EVP_RSA_gen(1024);
  BIGNUM *n = nullptr, *d = nullptr;
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d);
  Bytes nb(128), db(128);
  BN_bn2binpad(n, nb.data(), 128);
  BN_bn2binpad(d, db.data(), 128);
  BN_free(n);
  BN_clear_free(d);
  EVP_PKEY_free(pkey);
  const Bytes e{0x01, 0x00, 0x01};
  return crypto::RsaPrivateKey::from_be(nb, e, db);
}

TEST(Residue, CheckedSignatureLeavesNoMessageBehind) {
  const crypto::RsaPrivateKey key = generated_key();
  // 6A || PRND2 || Kifd || hash || BC, with the marker where PRND2 and Kifd go.
  SecretBytes message{0x6A};
  for (int i = 0; i < 12; ++i) message.insert(message.end(), kMarkerBytes.begin(), kMarkerBytes.end());
  message.resize(127, 0x42);
  message.push_back(0xBC);
  Scan scan(kMarkerBytes);
  {
    const auto sig = key.sign_checked(message);
    EXPECT_TRUE(sig.has_value());
  }
  scan.stop();
  EXPECT_EQ(scan.hits(), 0u) << "released blocks still held the signed message";
}

}  // namespace
