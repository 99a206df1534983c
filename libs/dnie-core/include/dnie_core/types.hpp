/*
 * Defines the plain data that the card code takes in and hands back: PINs, digests to sign, the
 * state of card and readers, and certificates. Pin guards its content behind factories and special
 * member functions, while the other structs are open aggregates whose fields must be kept
 * consistent by whoever fills them. The stream operators and debug_text overloads give these types
 * a printable form.
 */
#pragma once
// Value types that cross the card interface.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dnie_core/error.hpp"
#include "ovek/bytes.hpp"

namespace dnie_core {
using ovek::Bytes;
using ovek::ByteView;
}  // namespace dnie_core

namespace dnie_core::card {
// The ATR lookup in card.cpp reports V4 for the one ATR it accepts and never yields V3.
enum class DnieVersion : std::uint8_t { V3 = 3, V4 = 4 };
std::string debug_text(DnieVersion v);
std::ostream& operator<<(std::ostream& os, DnieVersion v);
}  // namespace dnie_core::card

namespace dnie_core::types {

enum class KeyKind : std::uint8_t { Authentication = 0, Signing = 1 };
std::string debug_text(KeyKind k);
std::ostream& operator<<(std::ostream& os, KeyKind k);

// A PIN of 8 to 16 bytes, each 0x21..0x7E. Kept inline (never on the heap) and
// overwritten with zeros on destruction and when moved from.
class Pin {
 public:
  static constexpr std::size_t kMinLength = 8;
  static constexpr std::size_t kMaxLength = 16;

  static Result<Pin> create(std::string_view text);
  static Result<Pin> create(ByteView bytes);

  Pin(const Pin& other) noexcept;
  Pin& operator=(const Pin& other) noexcept;
  // Moves need their own code: a defaulted move of an array just copies it and would leave the PIN
  // readable in the source object.
  Pin(Pin&& other) noexcept;
  Pin& operator=(Pin&& other) noexcept;
  ~Pin();

  // The view points into this object, so it must not outlive the Pin or be used after the Pin is
  // moved from.
  ByteView bytes() const noexcept { return {data_.data(), size_}; }
  std::size_t size() const noexcept { return size_; }

  friend bool operator==(const Pin& a, const Pin& b) noexcept;

 private:
  // Private, so other code can get a Pin only from create, or by copying or moving one that
  // exists.
  Pin() noexcept = default;
  void clear() noexcept;
  std::array<std::uint8_t, kMaxLength> data_{};
  std::size_t size_ = 0;
};
std::string debug_text(const Pin& p);
std::ostream& operator<<(std::ostream& os, const Pin& p);

enum class HashAlgorithm : std::uint8_t { Sha256 = 0, Sha384 = 1, Sha512 = 2 };
std::size_t hash_length(HashAlgorithm alg) noexcept;
// The 19-byte DER prefix of a DigestInfo (RFC 8017, with NULL parameters).
ByteView digest_info_prefix(HashAlgorithm alg) noexcept;

// The der field carries prefix and hash together, for SHA-256 19 + 32 = 51 bytes. Filling the
// struct directly bypasses the factories, and then algorithm and der must be made to agree by
// hand.
struct DigestInfo {
  HashAlgorithm algorithm;
  Bytes der;

  static Result<DigestInfo> from_der(Bytes bytes);
  static Result<DigestInfo> from_hash(HashAlgorithm algorithm, ByteView hash);
  friend bool operator==(const DigestInfo&, const DigestInfo&) = default;
};

struct CardStatus {
  enum class Kind : std::uint8_t { NoReader = 0, NoCard = 1, Unsupported = 2, Dnie = 3 };
  Kind kind = Kind::NoReader;
  std::string reader;  // only for Dnie
  // Holds V4 for the other kinds too, so test kind before reading it.
  card::DnieVersion version = card::DnieVersion::V4;  // only for Dnie

  static CardStatus no_reader() { return {Kind::NoReader, {}, card::DnieVersion::V4}; }
  static CardStatus no_card() { return {Kind::NoCard, {}, card::DnieVersion::V4}; }
  static CardStatus unsupported() { return {Kind::Unsupported, {}, card::DnieVersion::V4}; }
  static CardStatus dnie(std::string reader, card::DnieVersion v) {
    return {Kind::Dnie, std::move(reader), v};
  }
  friend bool operator==(const CardStatus& a, const CardStatus& b) noexcept;
};
std::string debug_text(const CardStatus& s);
std::ostream& operator<<(std::ostream& os, const CardStatus& s);

struct ReaderInfo {
  std::string name;
  // True for a card of any type, not just a DNIe.
  bool card_present = false;
  friend bool operator==(const ReaderInfo&, const ReaderInfo&) = default;
};

// The key usage bits of a certificate, in the extension's bit order.
struct KeyUsage {
  bool digital_signature = false;
  bool non_repudiation = false;
  bool key_encipherment = false;
  bool data_encipherment = false;
  bool key_agreement = false;
  bool key_cert_sign = false;
  bool crl_sign = false;
  bool encipher_only = false;
  bool decipher_only = false;
  friend bool operator==(const KeyUsage&, const KeyUsage&) = default;
};

// The usage flags are a base class so that read_certificate can copy all nine in a single
// assignment.
struct Certificate : KeyUsage {
  Bytes der;
  std::string subject;
  std::string issuer;
  std::string serial;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  KeyKind kind = KeyKind::Authentication;
  friend bool operator==(const Certificate&, const Certificate&) = default;
};

}  // namespace dnie_core::types
