/*
 * Turns an Error into text in two forms and compares errors. message() gives a sentence to show to
 * a user, debug_text() gives the tag's name with its payload, and the stream operator prints the
 * debug form. Both switches list the tags without a default branch, so a new tag needs a case in
 * each or its text comes out empty.
 */
#include "dnie_core/error.hpp"

#include <cstring>
#include <ostream>

namespace dnie_core::error {

std::string Error::message() const {
  switch (tag_) {
    case Tag::NoReader: return "no smart card reader found";
    case Tag::NoCard: return "no card in the reader";
    case Tag::UnsupportedCard: return "the inserted card is not a supported DNIe";
    case Tag::ChannelLost: return "the secure channel with the card was lost";
    case Tag::InvalidPinFormat: return "the PIN must be 8 to 16 printable ASCII characters";
    case Tag::WrongPin:
      return "wrong PIN; " + std::to_string(attempts_) + " attempts left";
    case Tag::PinBlocked:
      return "the PIN is blocked; it must be unblocked at an update point (PAD)";
    case Tag::PinNotVerified: return "the PIN must be verified before signing";
    case Tag::InvalidDigestInfo: return std::string("invalid DigestInfo: ") + reason();
    case Tag::NotImplemented: return std::string("not implemented yet: ") + reason();
  }
  // Reached only when tag_ matches none of the cases above.
  return {};
}

bool operator==(const Error& a, const Error& b) noexcept {
  // The payload counts too: WrongPin(2) and WrongPin(1) differ. Reasons are compared by content,
  // not by address, so reason() has to give a terminated string even for tags that carry no
  // reason.
  return a.tag_ == b.tag_ && a.attempts_ == b.attempts_ &&
         std::strcmp(a.reason(), b.reason()) == 0;
}

std::string debug_text(const Error& e) {
  using T = Error::Tag;
  switch (e.tag()) {
    case T::NoReader: return "NoReader";
    case T::NoCard: return "NoCard";
    case T::UnsupportedCard: return "UnsupportedCard";
    case T::ChannelLost: return "ChannelLost";
    case T::InvalidPinFormat: return "InvalidPinFormat";
    case T::WrongPin: return "WrongPin(" + std::to_string(e.attempts_left()) + ")";
    case T::PinBlocked: return "PinBlocked";
    case T::PinNotVerified: return "PinNotVerified";
    case T::InvalidDigestInfo: return std::string("InvalidDigestInfo(\"") + e.reason() + "\")";
    case T::NotImplemented: return std::string("NotImplemented(\"") + e.reason() + "\")";
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << debug_text(e); }

}  // namespace dnie_core::error
