// The signing flow with whatever a signer hands over as its certificate (a keychain item is
// outside input): the certificate is split, named and carried into the SignedData. A fixed
// one-page document and a signer that always signs keep every other step on its good path.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "checks.hpp"
#include "pades/sign_pdf.hpp"

namespace {

using pades::Bytes;
using pades::ByteView;

using fuzz::check;

constexpr std::string_view kPdf =
    "%PDF-1.7\n"
    "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
    "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
    "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>\nendobj\n"
    "xref\n0 4\n"
    "0000000000 65535 f\r\n"
    "0000000009 00000 n\r\n"
    "0000000058 00000 n\r\n"
    "0000000115 00000 n\r\n"
    "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n186\n%%EOF\n";

class FixedSigner final : public pades::Signer {
 public:
  explicit FixedSigner(ByteView certificate) : certificate_(certificate.begin(), certificate.end()) {}
  std::expected<Bytes, pades::BoxedError> certificate() override { return certificate_; }
  std::expected<std::vector<Bytes>, pades::BoxedError> chain() override { return {}; }
  std::expected<Bytes, pades::BoxedError> sign_sha256(ByteView digest) override {
    check(digest.size() == 32);
    return Bytes(256, 0x5A);
  }

 private:
  Bytes certificate_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ByteView pdf(reinterpret_cast<const std::uint8_t*>(kPdf.data()), kPdf.size());
  FixedSigner signer(ByteView(data, size));
  pades::SignOptions options;
  options.rect = {36, 36, 200, 50};
  options.signing_time = 1'700'000'000;
  auto out = pades::sign_pdf(pdf, signer, nullptr, options);
  if (!out) {
    // A certificate too large for the reserved space is the only other way to fail.
    check(out.error().kind() == pades::Error::Kind::InvalidCertificate ||
          out.error().kind() == pades::Error::Kind::SignatureTooLarge);
    return 0;
  }
  check(out->size() > pdf.size() && std::equal(pdf.begin(), pdf.end(), out->begin()));
  return 0;
}
