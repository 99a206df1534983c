/*
 * Implements the base authentication operation and its smart-card PIN form, which carries a PIN
 * format, a card, an APDU template and the PIN itself between threads. One mutex guards all four,
 * and getters return copies, so a caller never holds a reference into locked state. The PIN goes
 * in through set_pin and comes out once through take_pin. Archiving moves only the format:
 * encode_with_coder writes its four numbers and init_with_coder checks and restores them.
 */
#include "tk/auth_operation.hpp"

#include "tk/coder.hpp"
#include "tk/smart_card.hpp"

namespace tk {
namespace {

constexpr const char* kCharsetKey = "tk.pinFormat.charset";
constexpr const char* kEncodingKey = "tk.pinFormat.encoding";
constexpr const char* kMinKey = "tk.pinFormat.minPINLength";
constexpr const char* kMaxKey = "tk.pinFormat.maxPINLength";
constexpr int kLongestPIN = 64;

bool fits_charset(PINCharset charset, std::uint8_t c) {
  const bool digit = c >= '0' && c <= '9';
  const bool upper = c >= 'A' && c <= 'Z';
  const bool lower = c >= 'a' && c <= 'z';
  switch (charset) {
    case PINCharset::Numeric: return digit;
    case PINCharset::Alphanumeric: return digit || upper || lower;
    case PINCharset::UpperAlphanumeric: return digit || upper;
  }
  // Reached only by a value outside the enum, which then accepts no character.
  return false;
}

}  // namespace

TokenAuthOperation::~TokenAuthOperation() = default;
std::string_view TokenAuthOperation::class_name() const { return "TKTokenAuthOperation"; }
// The default has nothing to complete and reports success; an operation that does work on
// finishing overrides it.
std::expected<void, Error> TokenAuthOperation::finish() { return {}; }

// Both length limits are inclusive and count bytes. With Numeric and limits 4 to 8, "1234" fits,
// "123" is too short and "12a4" fails on its third byte. An empty PIN fits only when the minimum
// is 0. The format's encoding plays no part.
bool pin_fits_format(const PINFormat& format, std::span<const std::uint8_t> pin) {
  const auto n = static_cast<long>(pin.size());
  if (n < format.min_pin_length || n > format.max_pin_length) return false;
  for (auto c : pin) {
    if (!fits_charset(format.charset, c)) return false;
  }
  return true;
}

TokenSmartCardPINAuthOperation::TokenSmartCardPINAuthOperation() = default;
TokenSmartCardPINAuthOperation::~TokenSmartCardPINAuthOperation() = default;
std::string_view TokenSmartCardPINAuthOperation::class_name() const { return "TKTokenSmartCardPINAuthOperation"; }

PINFormat TokenSmartCardPINAuthOperation::pin_format() const {
  std::lock_guard lock(mutex_);
  return format_;
}

void TokenSmartCardPINAuthOperation::set_pin_format(const PINFormat& format) {
  std::lock_guard lock(mutex_);
  format_ = format;
}

std::shared_ptr<SmartCard> TokenSmartCardPINAuthOperation::smart_card() const {
  std::lock_guard lock(mutex_);
  return smart_card_;
}

void TokenSmartCardPINAuthOperation::set_smart_card(std::shared_ptr<SmartCard> card) {
  std::lock_guard lock(mutex_);
  smart_card_ = std::move(card);
}

std::optional<std::vector<std::uint8_t>> TokenSmartCardPINAuthOperation::apdu_template() const {
  std::lock_guard lock(mutex_);
  return apdu_template_;
}

void TokenSmartCardPINAuthOperation::set_apdu_template(std::optional<std::vector<std::uint8_t>> apdu) {
  std::lock_guard lock(mutex_);
  apdu_template_ = std::move(apdu);
}

void TokenSmartCardPINAuthOperation::set_pin(SecretBytes pin) {
  std::lock_guard lock(mutex_);
  pin_ = std::move(pin);
}

bool TokenSmartCardPINAuthOperation::has_pin() const {
  std::lock_guard lock(mutex_);
  return pin_.has_value();
}

std::optional<SecretBytes> TokenSmartCardPINAuthOperation::take_pin() {
  std::lock_guard lock(mutex_);
  std::optional<SecretBytes> pin = std::move(pin_);
  // Moving from an optional leaves it engaged with a moved-from value, so without this reset
  // has_pin would still answer true after the PIN was taken.
  pin_.reset();
  return pin;
}

void TokenSmartCardPINAuthOperation::encode_with_coder(KeyedArchiver& coder) const {
  TokenAuthOperation::encode_with_coder(coder);
  // One locked copy, so the four numbers belong to the same format even if another thread sets a
  // new one meanwhile.
  const PINFormat format = pin_format();
  coder.encode_int64(kCharsetKey, static_cast<int>(format.charset));
  coder.encode_int64(kEncodingKey, static_cast<int>(format.encoding));
  coder.encode_int64(kMinKey, format.min_pin_length);
  coder.encode_int64(kMaxKey, format.max_pin_length);
}

bool TokenSmartCardPINAuthOperation::init_with_coder(const KeyedUnarchiver& coder) {
  auto charset = coder.decode_int64(kCharsetKey);
  auto encoding = coder.decode_int64(kEncodingKey);
  auto min = coder.decode_int64(kMinKey);
  auto max = coder.decode_int64(kMaxKey);
  if (!charset || !encoding || !min || !max) return false;
  if (*charset < 0 || *charset > 2 || *encoding < 0 || *encoding > 2) return false;
  // Limits 4 and 8 pass; 8 and 4, or 4 and 65, are refused. The upper bound also makes the
  // narrowing to int below lossless. The format is set only after every check, so refused content
  // leaves the old one in place.
  if (*min < 0 || *max < *min || *max > kLongestPIN) return false;
  set_pin_format(PINFormat{static_cast<PINCharset>(*charset), static_cast<PINEncoding>(*encoding),
                           static_cast<int>(*min), static_cast<int>(*max)});
  return true;
}

}  // namespace tk
