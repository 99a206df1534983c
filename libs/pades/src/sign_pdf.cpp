/*
 * Signs a PDF by appending an update to it. The parsed document yields a plan, the update is
 * written with a hole for the signature, and the bytes around the hole are hashed. The signer then
 * signs attributes that carry this hash, a timestamp is fetched if a client is given, and the
 * finished CMS goes into the hole. Both public functions run this one flow: one fills a fresh
 * buffer, the other grows the caller's buffer and cuts it back on failure.
 */
#include "pades/sign_pdf.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "certificate_fields.hpp"
#include "pades/appearance.hpp"
#include "pades/cms.hpp"
#include "pades/der.hpp"
#include "pades/pdf.hpp"
#include "pades/sha256.hpp"
#include "pades/time.hpp"
#include "pades/tsa.hpp"
#include "pdf_update.hpp"

namespace pades {

namespace internal {

// Reads the certificate by position rather than decoding it in full: the outer SEQUENCE, its first
// element, then the fields inside that. A missing element or a wrong tag on this path gives
// nullopt, which sign_into reports as InvalidCertificate. A missing common name does not fail
// here; sign_into has a fallback for it.
std::optional<cert::CertificateFields> certificate_fields(ByteView certificate) {
  auto whole = der::read_exact(certificate, 0x30);
  if (!whole) return std::nullopt;
  auto outer = der::children(whole->content);
  if (!outer || outer->empty() || (*outer)[0].tag != 0x30) return std::nullopt;
  auto tbs = der::children((*outer)[0].content);
  if (!tbs) return std::nullopt;

  // serial, signature algorithm, issuer, validity, subject; after the explicit version if any.
  std::size_t at = !tbs->empty() && (*tbs)[0].tag == 0xA0 ? 1 : 0;
  // Gives null both past the end of the list and for an unexpected tag, so short and ill-typed
  // certificates are refused alike. The pointer refers into `tbs`.
  auto element = [&](std::size_t i, std::uint8_t tag) -> const der::Tlv* {
    return i < tbs->size() && (*tbs)[i].tag == tag ? &(*tbs)[i] : nullptr;
  };
  // With an explicit version `at` is 1, and serial, issuer and subject are elements 1, 3 and 5;
  // without one they are 0, 2 and 4. The elements between them are stepped over unread.
  const der::Tlv* serial = element(at, 0x02);
  if (!serial) return std::nullopt;
  const der::Tlv* issuer = element(at + 2, 0x30);
  if (!issuer) return std::nullopt;
  const der::Tlv* subject = element(at + 4, 0x30);
  if (!subject) return std::nullopt;
  return cert::CertificateFields{cert::common_name(subject->content), issuer->encoded,
                                 serial->encoded};
}

}  // namespace internal

namespace {

Result<void> check_rect(const Rect& r) {
  // This must come before the range tests: NaN compares false with everything, so it would pass
  // both of them.
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) ||
      !std::isfinite(r.height))
    return std::unexpected(Error::InvalidRect("coordinates must be finite numbers"));
  // -0.0 compares equal to zero and passes.
  if (r.x < 0 || r.y < 0) return std::unexpected(Error::InvalidRect("x and y must not be negative"));
  if (r.width <= 0 || r.height <= 0)
    return std::unexpected(Error::InvalidRect("width and height must be positive"));
  return {};
}

}  // namespace

namespace {

// Cuts `file` back to the length it had, unless the signature was completed.
class Restore {
 public:
  explicit Restore(Bytes& file) : file_(file), size_(file.size()) {}
  ~Restore() {
    // Cutting the end off is enough because the original bytes come first and the update follows
    // them. For sign_pdf the recorded size is 0, so a failure empties the copy.
    if (!done_) file_.resize(size_);
  }
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;
  void done() { done_ = true; }

 private:
  Bytes& file_;
  std::size_t size_;
  bool done_ = false;
};

// The flow. The document is read from `input`; the update is appended to `file`, which is either
// the buffer `input` views (in place) or empty, to receive a copy of `input` first. `file` is not
// touched before the document has been released, so its growing cannot pull the bytes from under
// the reader.
Result<void> sign_into(ByteView input, Bytes& file, bool in_place, signer::Signer& signer,
                       tsa::TimestampClient* timestamp_client, const SignOptions& options) {
  if (auto rect = check_rect(options.rect); !rect) return std::unexpected(rect.error());

  // These outlive the block below because the later steps need them after the document is gone.
  Bytes certificate;
  std::vector<Bytes> chain;
  cert::CertificateFields fields;
  pdf::SignatureFields signature_fields;
  std::optional<pdf::detail::UpdatePlan> plan;
  {
    // The document reads the bytes where they are and is dropped before the update is written.
    auto document = pdf::load_borrowed(input);
    if (!document) return std::unexpected(std::move(document).error());

    auto cert = signer.certificate();
    // Each error from the signer is wrapped in Error::Signer, so the caller can tell it from a
    // fault in the PDF.
    if (!cert) return std::unexpected(Error::Signer(std::move(cert).error()));
    certificate = std::move(*cert);
    auto extra = signer.chain();
    if (!extra) return std::unexpected(Error::Signer(std::move(extra).error()));
    chain = std::move(*extra);

    auto split = internal::certificate_fields(certificate);
    if (!split) return std::unexpected(Error::InvalidCertificate());
    fields = std::move(*split);

    const auto when = time::UtcTime::from_unix(options.signing_time);
    // A name given in the options wins, then the certificate's common name, then the fixed text.
    // Only presence is tested, so an empty name in the options is still used.
    const std::string name = options.signer_name ? *options.signer_name
                             : fields.common_name ? *fields.common_name
                                                  : std::string("Unknown signer");
    const auto lines =
        appearance::lines(options.labels, name, when, options.reason, options.location);

    signature_fields.appearance = appearance::stream(lines, options.rect.width, options.rect.height);
    signature_fields.date = when.pdf_date();
    signature_fields.rect = options.rect;
    signature_fields.reason = options.reason;
    signature_fields.location = options.location;
    signature_fields.page = options.page;
    auto planned = pdf::detail::plan_update(*document, signature_fields);
    if (!planned) return std::unexpected(std::move(planned).error());
    plan.emplace(std::move(*planned));
  }

  // From here on every failure leaves `file` as it was.
  Restore restore(file);
  if (!in_place) {
    // Reserving for the input and the update together avoids a reallocation, and a second copy of
    // the document, while the update is appended.
    file.reserve(input.size() + pdf::detail::update_size_bound(*plan, signature_fields));
    file.assign(input.begin(), input.end());
  }
  // In place, `input` views this same buffer, and growing it may move the bytes. `input` must not
  // be read from here on.
  auto hole = pdf::detail::append_update(file, *plan, signature_fields);
  if (!hole) return std::unexpected(std::move(hole).error());
  plan.reset();

  // The two ranges are hashed as one message without the hole, since a signature cannot cover its
  // own bytes. They are taken after the update is appended, so that they cover it too.
  const auto [before, after] = pdf::detail::signed_ranges(file, *hole);
  const Sha256Digest document_digest = Sha256().update(before).update(after).finish();
  const Bytes attributes = cms::signed_attributes(document_digest, certificate, fields);

  // The signer gets the hash of the attributes, not of the document; the document is bound through
  // its digest inside them. The same `attributes` bytes go into signed_data below, because any
  // change in them would break the signature.
  auto signature = signer.sign_sha256(sha256(attributes));
  if (!signature) return std::unexpected(Error::Signer(std::move(signature).error()));
  if (signature->empty())
    return std::unexpected(Error::Signer(boxed_message("the signer returned an empty signature")));

  std::optional<Bytes> token;
  if (timestamp_client) {
    // The timestamp is made over the signature value, so it can only be requested once the signer
    // has answered. If it fails, the whole signing fails; there is no fallback to a signature
    // without a timestamp.
    const Sha256Digest imprint = sha256(*signature);
    const tsa::Nonce nonce = tsa::nonce(*signature, options.signing_time);
    const Bytes request = tsa::request(imprint, nonce);
    auto response = timestamp_client->send_request(request);
    if (!response) return std::unexpected(Error::TsaUnreachable(std::move(response).error()));
    auto checked = tsa::token_from_response(*response, imprint, nonce);
    if (!checked) return std::unexpected(std::move(checked).error());
    token = std::move(*checked);
  }

  const Bytes signed_data =
      cms::signed_data(attributes, *signature, certificate, chain, fields,
                       token ? std::optional<ByteView>(*token) : std::nullopt);
  if (auto embedded = pdf::detail::embed(file, *hole, signed_data); !embedded)
    return std::unexpected(embedded.error());
  // This must stay the last step: any earlier return or exception leaves the flag unset, and the
  // destructor cuts the file back.
  restore.done();
  return {};
}

}  // namespace

Result<Bytes> sign_pdf(ByteView pdf, signer::Signer& signer,
                       tsa::TimestampClient* timestamp_client, const SignOptions& options) {
  Bytes file;
  if (auto signed_ = sign_into(pdf, file, false, signer, timestamp_client, options); !signed_)
    return std::unexpected(std::move(signed_).error());
  return file;
}

Result<void> sign_pdf_in_place(Bytes& pdf, signer::Signer& signer,
                               tsa::TimestampClient* timestamp_client,
                               const SignOptions& options) {
  // The buffer is both input and target here. Passing true skips the copy, which would otherwise
  // assign the vector from its own elements.
  return sign_into(pdf, pdf, true, signer, timestamp_client, options);
}

}  // namespace pades
