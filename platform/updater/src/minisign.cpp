/*
 * Reads minisign public keys and signatures and checks them with OpenSSL. Key and signature texts
 * are split into lines, decoded from base64 and cut into fixed fields; a wrong length or marker is
 * refused before a byte is copied. For a download, the caller takes the digest with
 * blake2b512_of_fd and passes it to verify with the parsed key and signature. verify needs the key
 * ids to agree and then two Ed25519 signatures to hold, one over the digest and one over the
 * trusted comment.
 */
#include "minisign.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ovek/openssl.hpp"

namespace ovek_updater::detail {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits into lines on "\n" (a "\r" before it is dropped); a final newline is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, which must outlive them. "a\r\nb\n" gives "a" and "b"; an empty
  // text gives no lines, and an empty line in the middle counts as a line.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* msg,
                    std::size_t len, const std::array<std::uint8_t, 64>& sig) {
  ovek::openssl::Pkey pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  ovek::openssl::MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a digest
  // named here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // A mismatch gives 0 and an error may give a negative number, so only exactly 1 counts as a
  // match.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg, len) == 1;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::unexpected("not base64");
  // Four characters decode to three bytes, so this is the full room EVP_DecodeBlock needs, fill
  // included.
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::unexpected("not base64");
  // EVP_DecodeBlock skips white space and counts fill bytes as data: require the plain
  // alphabet and take the fill off.
  std::size_t fill = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    // A "=" counts as fill only as the last character, or as the one before it when the last is
    // "=" too. "Zg==" passes with fill 2, "Zg=A" and "A===" fail.
    if (c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=')) {
      ++fill;
    } else if (!alpha) {
      return std::unexpected("not base64");
    }
  }
  // For "Zg==" n is 3 and fill is 2, which leaves the one byte "f". Past the loop n is at least 3
  // and fill at most 2, so the difference cannot wrap.
  out.resize(static_cast<std::size_t>(n) - fill);
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected("the public key is not a minisign public key text");
  }
  auto raw = base64_decode(lines[1]);
  // 42 bytes: the two letters "Ed", 8 of key id and 32 of key. The size is tested first so that
  // the indexes are valid.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return std::unexpected("the public key is not a minisign Ed25519 key");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// The setting is encoded twice: the outer base64 holds the two-line text, whose second line is
// base64 again.
std::expected<PublicKey, std::string> parse_public_key_setting(std::string_view base64_text) {
  auto text = base64_decode(base64_text);
  if (!text) return std::unexpected("the public key setting is not base64");
  return parse_public_key(*text);
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected("the signature is not a minisign signature text");
  }
  auto raw = base64_decode(lines[1]);
  // 74 bytes: two letters for the algorithm, 8 of key id and 64 of signature.
  if (!raw || raw->size() != 74) return std::unexpected("the signature line is malformed");
  // The older form signs the file itself and not its digest, so verify could not check it; it gets
  // its own message.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    return std::unexpected("the signature is in the legacy (not prehashed) form");
  }
  if ((*raw)[0] != 'E' || (*raw)[1] != 'D') {
    return std::unexpected("the signature uses an unknown algorithm");
  }
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) {
    return std::unexpected("the global signature is malformed");
  }
  Signature sig;
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        const std::array<std::uint8_t, 64>& blake2b512) {
  // A differing id gives a clearer message than a failed signature. The id is no proof by itself;
  // the signatures below decide.
  if (sig.key_id != key.key_id) {
    return std::unexpected("the signature was made with another key");
  }
  if (!ed25519_verify(key.key, blake2b512.data(), blake2b512.size(), sig.signature)) {
    return std::unexpected("the signature does not match the archive");
  }
  // The global signature covers the 64 signature bytes followed by the comment without its prefix:
  // a comment of 10 characters makes a message of 74 bytes. This ties the comment to this one
  // signature.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(key.key, global.data(), global.size(), sig.global_signature)) {
    return std::unexpected("the trusted comment's signature does not match");
  }
  return {};
}

std::expected<std::array<std::uint8_t, 64>, std::string> blake2b512_of_fd(int fd) {
  ovek::openssl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) {
    return std::unexpected("BLAKE2b-512 is unavailable");
  }
  // The descriptor's offset is moved: reading starts at 0 whatever was done before and ends at the
  // end of the file. A descriptor that cannot seek, such as a pipe, fails here.
  if (lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(std::strerror(errno));
  std::vector<unsigned char> buf(1 << 16);
  while (true) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::strerror(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::unexpected("BLAKE2b-512 failed");
  }
  return out;
}

}  // namespace ovek_updater::detail
