/*
 * Implements the small value types that the card code passes around. A Pin checks its bytes on
 * creation and wipes its storage when cleared, moved from or destroyed. A DigestInfo is built from
 * a bare hash or from DER, and both ways end in from_hash(), which matches the hash length to the
 * algorithm. The text forms serve printing, and the one for a Pin hides its value.
 */
#include "dnie_core/types.hpp"

#include <algorithm>
#include <iterator>
#include <ostream>

#include "dnie_core/secret.hpp"

namespace dnie_core::card {
std::string debug_text(DnieVersion v) { return v == DnieVersion::V3 ? "V3" : "V4"; }
std::ostream& operator<<(std::ostream& os, DnieVersion v) { return os << debug_text(v); }
}  // namespace dnie_core::card

namespace dnie_core::types {

std::string debug_text(KeyKind k) {
  return k == KeyKind::Authentication ? "Authentication" : "Signing";
}
std::ostream& operator<<(std::ostream& os, KeyKind k) { return os << debug_text(k); }

// ---- Pin

Result<Pin> Pin::create(std::string_view text) {
  // The text is taken byte by byte, so the length limits count bytes and not characters.
  return create(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<Pin> Pin::create(ByteView bytes) {
  if (bytes.size() < kMinLength || bytes.size() > kMaxLength) {
    return std::unexpected(Error::InvalidPinFormat);
  }
  Pin pin;
  std::copy(bytes.begin(), bytes.end(), pin.data_.begin());
  pin.size_ = bytes.size();
  // On rejection the copy is wiped by ~Pin.
  for (std::size_t i = 0; i < pin.size_; ++i) {
    // Accepts printable ASCII without the space: 0x20 and 0x7F are refused, as are the bytes of
    // accented letters.
    if (pin.data_[i] < 0x21 || pin.data_[i] > 0x7E) return std::unexpected(Error::InvalidPinFormat);
  }
  return pin;
}

// A copy is a second holder of the PIN; its own destructor wipes it.
Pin::Pin(const Pin& other) noexcept : data_(other.data_), size_(other.size_) {}

Pin& Pin::operator=(const Pin& other) noexcept {
  // Without this test, assigning a Pin to itself would wipe the value before copying it.
  if (this != &other) {
    clear();
    data_ = other.data_;
    size_ = other.size_;
  }
  return *this;
}

// The array is copied, not handed over, so the source has to be cleared or the PIN would remain in
// it.
Pin::Pin(Pin&& other) noexcept : data_(other.data_), size_(other.size_) { other.clear(); }

Pin& Pin::operator=(Pin&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = other.data_;
    size_ = other.size_;
    other.clear();
  }
  return *this;
}

Pin::~Pin() { clear(); }

void Pin::clear() noexcept {
  // The whole array is wiped and not just the first size_ bytes. The size goes too, since the
  // length of a PIN also says something about it.
  wipe(data_.data(), data_.size());
  wipe(&size_, sizeof size_);
}

bool operator==(const Pin& a, const Pin& b) noexcept {
  return a.size_ == b.size_ && std::equal(a.data_.begin(), a.data_.begin() + a.size_, b.data_.begin());
}

std::string debug_text(const Pin&) { return "Pin(<redacted>)"; }
std::ostream& operator<<(std::ostream& os, const Pin& p) { return os << debug_text(p); }

// ---- DigestInfo

namespace {
// digest_info_prefix() uses the enumeration value as the row number, so the rows must stay in the
// order of HashAlgorithm.
constexpr std::uint8_t kPrefixes[3][19] = {
    {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
     0x05, 0x00, 0x04, 0x20},
    {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
     0x05, 0x00, 0x04, 0x30},
    {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
     0x05, 0x00, 0x04, 0x40},
};
constexpr HashAlgorithm kAlgorithms[3] = {HashAlgorithm::Sha256, HashAlgorithm::Sha384,
                                          HashAlgorithm::Sha512};
}  // namespace

std::size_t hash_length(HashAlgorithm alg) noexcept {
  switch (alg) {
    case HashAlgorithm::Sha256: return 32;
    case HashAlgorithm::Sha384: return 48;
    case HashAlgorithm::Sha512: return 64;
  }
  // Zero marks a value outside the enumeration; from_hash() relies on it to refuse such an
  // algorithm.
  return 0;
}

ByteView digest_info_prefix(HashAlgorithm alg) noexcept {
  const auto i = static_cast<std::size_t>(alg);
  if (i >= std::size(kPrefixes)) return {};  // a value cast from outside the enumeration
  return ByteView(kPrefixes[i], 19);
}

Result<DigestInfo> DigestInfo::from_der(Bytes bytes) {
  const Bytes input = std::move(bytes);  // the caller's buffer is released on every path
  if (input.empty()) return std::unexpected(Error::InvalidDigestInfo("empty"));
  // The comparison reads 19 bytes of the input, so shorter input must not reach it.
  if (input.size() >= 19) {
    for (HashAlgorithm alg : kAlgorithms) {
      ByteView prefix = digest_info_prefix(alg);
      if (std::equal(prefix.begin(), prefix.end(), input.begin())) {
        // The prefix alone is not enough: from_hash() still checks the rest, so a SHA-256 prefix
        // followed by 31 bytes is refused for its hash length.
        return from_hash(alg, ByteView(input).subspan(19));
      }
    }
  }
  return std::unexpected(
      Error::InvalidDigestInfo("not a SHA-256, SHA-384 or SHA-512 DigestInfo"));
}

Result<DigestInfo> DigestInfo::from_hash(HashAlgorithm algorithm, ByteView hash) {
  if (hash_length(algorithm) == 0) {
    return std::unexpected(
        Error::InvalidDigestInfo("not a SHA-256, SHA-384 or SHA-512 DigestInfo"));
  }
  // For SHA-256 the hash must be 32 bytes, which makes a DER value of 19 + 32 = 51 bytes.
  if (hash.size() != hash_length(algorithm)) {
    return std::unexpected(Error::InvalidDigestInfo("hash length does not match the algorithm"));
  }
  ByteView prefix = digest_info_prefix(algorithm);
  DigestInfo out{algorithm, Bytes(prefix.begin(), prefix.end())};
  out.der.insert(out.der.end(), hash.begin(), hash.end());
  return out;
}

// ---- CardStatus

bool operator==(const CardStatus& a, const CardStatus& b) noexcept {
  if (a.kind != b.kind) return false;
  // Reader and version count only for a Dnie status; two NoCard values are equal whatever those
  // fields hold.
  return a.kind != CardStatus::Kind::Dnie || (a.reader == b.reader && a.version == b.version);
}

std::string debug_text(const CardStatus& s) {
  switch (s.kind) {
    case CardStatus::Kind::NoReader: return "NoReader";
    case CardStatus::Kind::NoCard: return "NoCard";
    case CardStatus::Kind::Unsupported: return "Unsupported";
    case CardStatus::Kind::Dnie:
      return "Dnie { reader: \"" + s.reader + "\", version: " + card::debug_text(s.version) + " }";
  }
  return {};
}
std::ostream& operator<<(std::ostream& os, const CardStatus& s) { return os << debug_text(s); }

}  // namespace dnie_core::types
