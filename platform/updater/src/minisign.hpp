#pragma once
// minisign public keys and signatures, checked with OpenSSL: Ed25519 over the BLAKE2b-512
// digest of the file (the "ED" form that minisign writes by default), and the global
// signature over the signature and its trusted comment.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ovek_updater::detail {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

std::expected<std::string, std::string> base64_decode(std::string_view text);

// The two-line key text ("untrusted comment: ..." and the key line), given as base64 of
// that text (the configured form) or as the text itself.
std::expected<PublicKey, std::string> parse_public_key_setting(std::string_view base64_text);
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// A signature file's text: untrusted comment, signature line, trusted comment, global
// signature. Only the prehashed form is accepted.
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Checks key id, the signature over `blake2b512` (the file's digest) and the global
// signature.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        const std::array<std::uint8_t, 64>& blake2b512);

// BLAKE2b-512 of what is readable from `fd` from its start.
std::expected<std::array<std::uint8_t, 64>, std::string> blake2b512_of_fd(int fd);

}  // namespace ovek_updater::detail
