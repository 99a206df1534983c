#pragma once
// The signing engine's single error type.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <string>
#include <variant>

namespace pades {

// An owned, dynamically typed error from outside the engine (a signer, a
// time-stamp transport). Callers recognise concrete types with dynamic_cast.
class DynError {
 public:
  virtual ~DynError() = default;
  virtual std::string message() const = 0;
};
using BoxedError = std::shared_ptr<const DynError>;

// A boxed error that is just a text.
BoxedError boxed_message(std::string text);

}  // namespace pades

namespace pades::error {

class Error {
 public:
  enum class Kind : std::uint8_t {
    Pdf,
    Unsupported,
    PageOutOfRange,
    InvalidRect,
    InvalidCertificate,
    Signer,
    InvalidTsaUrl,
    TsaUnreachable,
    TsaResponse,
    SignatureTooLarge,
  };

  static Error Pdf(std::string detail) { return {Kind::Pdf, std::move(detail)}; }
  // `detail` must be a string literal.
  static Error Unsupported(const char* detail) { return {Kind::Unsupported, detail}; }
  static Error PageOutOfRange(std::uint32_t page, std::uint32_t count) {
    return {Kind::PageOutOfRange, std::string{}, page, count};
  }
  static Error InvalidRect(const char* detail) { return {Kind::InvalidRect, detail}; }
  static Error InvalidCertificate() { return {Kind::InvalidCertificate, std::string{}}; }
  static Error Signer(BoxedError inner) { return {Kind::Signer, std::move(inner)}; }
  static Error InvalidTsaUrl(std::string url) { return {Kind::InvalidTsaUrl, std::move(url)}; }
  static Error TsaUnreachable(BoxedError inner) { return {Kind::TsaUnreachable, std::move(inner)}; }
  static Error TsaResponse(std::string detail) { return {Kind::TsaResponse, std::move(detail)}; }
  static Error SignatureTooLarge(std::uint64_t size, std::uint64_t reserved) {
    return {Kind::SignatureTooLarge, std::string{}, size, reserved};
  }

  Kind kind() const noexcept { return kind_; }
  // The text of Pdf, Unsupported, InvalidRect, InvalidTsaUrl and TsaResponse.
  const std::string& text() const noexcept { return text_; }
  // The inner error of Signer and TsaUnreachable, else null.
  const BoxedError& inner() const noexcept { return inner_; }
  // Page and page count of PageOutOfRange; size and reserved size of SignatureTooLarge.
  std::uint64_t first() const noexcept { return a_; }
  std::uint64_t second() const noexcept { return b_; }

  std::string message() const;
  friend bool operator==(const Error& a, const Error& b);

 private:
  Error(Kind k, std::string text, std::uint64_t a = 0, std::uint64_t b = 0)
      : kind_(k), text_(std::move(text)), a_(a), b_(b) {}
  Error(Kind k, BoxedError inner) : kind_(k), inner_(std::move(inner)) {}
  Kind kind_;
  std::string text_;
  BoxedError inner_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

}  // namespace pades::error

namespace pades {
using error::Error;
template <class T>
using Result = std::expected<T, Error>;
}  // namespace pades
