#pragma once
// Authentication operations: what a session's begin_auth returns. For a smart-card PIN the
// host asks the PIN in its dialog (within the PIN format's bounds), sets the PIN property
// and calls finish.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "tk/error.hpp"
#include "tk/export.hpp"
#include "tk/object.hpp"
#include "tk/secret.hpp"

namespace tk {

class SmartCard;

class TK_API TokenAuthOperation : public Object {
 public:
  ~TokenAuthOperation() override;
  std::string_view class_name() const override;
  // Completes the authentication; the default succeeds.
  virtual std::expected<void, Error> finish();
};

enum class PINCharset : int { Numeric = 0, Alphanumeric = 1, UpperAlphanumeric = 2 };
enum class PINEncoding : int { ASCII = 0, BCD = 1, UTF8 = 2 };

struct PINFormat {
  PINCharset charset = PINCharset::Numeric;
  PINEncoding encoding = PINEncoding::ASCII;
  int min_pin_length = 4;
  int max_pin_length = 8;
  friend bool operator==(const PINFormat&, const PINFormat&) = default;
};

// Whether a PIN fits the format's character set and length bounds. The token host does not
// call it: before finish it checks only the length bounds and leaves the characters to the
// card (a DNIe PIN may hold punctuation, which Alphanumeric refuses).
TK_API bool pin_fits_format(const PINFormat& format, std::span<const std::uint8_t> pin);

class TK_API TokenSmartCardPINAuthOperation : public TokenAuthOperation {
 public:
  TokenSmartCardPINAuthOperation();
  ~TokenSmartCardPINAuthOperation() override;
  std::string_view class_name() const override;

  PINFormat pin_format() const;
  void set_pin_format(const PINFormat& format);

  // The card and APDU template the framework would send the PIN with; unset when the
  // operation verifies the PIN itself in finish.
  std::shared_ptr<SmartCard> smart_card() const;
  void set_smart_card(std::shared_ptr<SmartCard> card);
  std::optional<std::vector<std::uint8_t>> apdu_template() const;
  void set_apdu_template(std::optional<std::vector<std::uint8_t>> apdu);

  // The PIN property: set by the host from its dialog; taking it leaves none behind.
  void set_pin(SecretBytes pin);
  bool has_pin() const;
  std::optional<SecretBytes> take_pin();

  // Writes the PIN format (never the PIN).
  void encode_with_coder(KeyedArchiver& coder) const override;

 protected:
  // The archiving initialiser's part of this class: restores the PIN format; false when
  // the archive's values are missing or out of range.
  bool init_with_coder(const KeyedUnarchiver& coder);

 private:
  mutable std::mutex mutex_;
  PINFormat format_;
  std::shared_ptr<SmartCard> smart_card_;
  std::optional<std::vector<std::uint8_t>> apdu_template_;
  std::optional<SecretBytes> pin_;
};

}  // namespace tk
