// The minisign readers of the updater on any bytes: base64, public keys (as text and as the
// configured base64 setting) and signature files. Decoded base64 encodes back to the text it
// came from; a key read from its setting is the key read from its text; a signature that
// reads is checked against a fixed key without a crash and never verifies a digest it was not
// made for.
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checks.hpp"
#include "minisign.hpp"

namespace {

using namespace ovek_updater::detail;
using fuzz::check;

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto decoded = base64_decode(text)) {
    const std::string again = base64(*decoded);
    check(again.size() == text.size() && base64_decode(again) == decoded);
    // Pad bits the encoder leaves zero may be set in the input: only the last character
    // before the fill may differ.
    const std::size_t fill = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    const std::size_t exact = text.size() - fill - (fill ? 1 : 0);
    check(again.compare(0, exact, text.substr(0, exact)) == 0);
  }

  auto key = parse_public_key(text);
  auto from_setting = parse_public_key_setting(base64(text));
  check(key.has_value() == from_setting.has_value());
  if (key) check(key->key_id == from_setting->key_id && key->key == from_setting->key);

  if (auto sig = parse_signature(text)) {
    // A fixed key (the Ed25519 base point's encoding) with the signature's own key id.
    PublicKey fixed;
    fixed.key_id = sig->key_id;
    fixed.key = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
    std::array<std::uint8_t, 64> digest{};
    check(!verify(fixed, *sig, digest));
    PublicKey other = fixed;
    other.key_id[0] ^= 1;
    auto refused = verify(other, *sig, digest);
    check(!refused && refused.error() == "the signature was made with another key");
  }
  return 0;
}
