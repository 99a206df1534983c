#pragma once
// The card library's single error type, and the result alias every fallible call returns.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>

namespace dnie_core::error {

class Error {
 public:
  // The tag is the variant's position; the C interface reports tag + 1.
  enum class Tag : std::uint8_t {
    NoReader = 0,
    NoCard,
    UnsupportedCard,
    ChannelLost,
    InvalidPinFormat,
    WrongPin,
    PinBlocked,
    PinNotVerified,
    InvalidDigestInfo,
    NotImplemented,
  };

  static const Error NoReader;
  static const Error NoCard;
  static const Error UnsupportedCard;
  static const Error ChannelLost;
  static const Error InvalidPinFormat;
  static const Error PinBlocked;
  static const Error PinNotVerified;
  static constexpr Error WrongPin(std::uint8_t attempts_left) noexcept {
    return Error(Tag::WrongPin, attempts_left, nullptr);
  }
  // `reason` must be a string literal: errors own no memory.
  static constexpr Error InvalidDigestInfo(const char* reason) noexcept {
    return Error(Tag::InvalidDigestInfo, 0, reason);
  }
  static constexpr Error NotImplemented(const char* reason) noexcept {
    return Error(Tag::NotImplemented, 0, reason);
  }

  constexpr Tag tag() const noexcept { return tag_; }
  // Attempts left of a WrongPin; 0 for every other variant.
  constexpr std::uint8_t attempts_left() const noexcept { return attempts_; }
  // Reason of InvalidDigestInfo or NotImplemented; empty for the others.
  const char* reason() const noexcept { return reason_ ? reason_ : ""; }

  // The fixed English display text.
  std::string message() const;

  friend bool operator==(const Error& a, const Error& b) noexcept;

 private:
  constexpr Error(Tag tag, std::uint8_t attempts, const char* reason) noexcept
      : tag_(tag), attempts_(attempts), reason_(reason) {}
  Tag tag_;
  std::uint8_t attempts_;
  const char* reason_;
};

inline constexpr Error Error::NoReader{Tag::NoReader, 0, nullptr};
inline constexpr Error Error::NoCard{Tag::NoCard, 0, nullptr};
inline constexpr Error Error::UnsupportedCard{Tag::UnsupportedCard, 0, nullptr};
inline constexpr Error Error::ChannelLost{Tag::ChannelLost, 0, nullptr};
inline constexpr Error Error::InvalidPinFormat{Tag::InvalidPinFormat, 0, nullptr};
inline constexpr Error Error::PinBlocked{Tag::PinBlocked, 0, nullptr};
inline constexpr Error Error::PinNotVerified{Tag::PinNotVerified, 0, nullptr};

// Debug text: the variant name with its payload, e.g. "WrongPin(2)".
std::string debug_text(const Error& e);
std::ostream& operator<<(std::ostream& os, const Error& e);

}  // namespace dnie_core::error

namespace dnie_core {
using error::Error;
template <class T>
using Result = std::expected<T, Error>;
}  // namespace dnie_core
