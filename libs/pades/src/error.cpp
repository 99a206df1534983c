/*
 * Turns error values into text and compares them. An Error holds a kind, a text, two numbers and
 * an inner error, and the kind decides which of these message() reads. boxed_message wraps plain
 * text so that it can serve as an inner error.
 */
#include "pades/error.hpp"

#include <ostream>

namespace pades {

namespace {
class TextError final : public DynError {
 public:
  explicit TextError(std::string t) : text_(std::move(t)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};
// A null inner error yields an empty string, so message() and the comparison need no null check of
// their own.
std::string inner_text(const BoxedError& e) { return e ? e->message() : std::string{}; }
}  // namespace

BoxedError boxed_message(std::string text) { return std::make_shared<TextError>(std::move(text)); }

namespace error {

std::string Error::message() const {
  switch (kind_) {
    case Kind::Pdf: return "the PDF could not be read: " + text_;
    case Kind::Unsupported: return "unsupported PDF: " + text_;
    case Kind::PageOutOfRange:
      // a_ is the requested page and b_ the page count; SignatureTooLarge uses them as the
      // signature's size and the reserved size.
      return "page " + std::to_string(a_) + " does not exist; the document has " +
             std::to_string(b_) + " pages";
    case Kind::InvalidRect: return "invalid signature rectangle: " + text_;
    case Kind::InvalidCertificate: return "the signing certificate is not a valid X.509 certificate";
    case Kind::Signer: return "the signer failed: " + inner_text(inner_);
    case Kind::InvalidTsaUrl: return "invalid timestamp authority URL: " + text_;
    case Kind::TsaUnreachable:
      return "the timestamp authority could not be reached: " + inner_text(inner_);
    case Kind::TsaResponse: return "invalid timestamp response: " + text_;
    case Kind::SignatureTooLarge:
      return "the signature does not fit the reserved space (" + std::to_string(a_) + " > " +
             std::to_string(b_) + " bytes)";
  }
  // Reached when kind_ matches none of the cases.
  return {};
}

bool operator==(const Error& a, const Error& b) {
  // Inner errors are compared by message, not by address, so separately boxed errors with the same
  // text are equal, and a null one equals one whose message is empty.
  return a.kind_ == b.kind_ && a.text_ == b.text_ && a.a_ == b.a_ && a.b_ == b.b_ &&
         inner_text(a.inner_) == inner_text(b.inner_);
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }

}  // namespace error
}  // namespace pades
