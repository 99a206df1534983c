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

namespace pades {

namespace internal {

std::optional<cert::CertificateFields> certificate_fields(ByteView certificate) {
  auto whole = der::read_exact(certificate, 0x30);
  if (!whole) return std::nullopt;
  auto outer = der::children(whole->content);
  if (!outer || outer->empty() || (*outer)[0].tag != 0x30) return std::nullopt;
  auto tbs = der::children((*outer)[0].content);
  if (!tbs) return std::nullopt;

  // serial, signature algorithm, issuer, validity, subject; after the explicit version if any.
  std::size_t at = !tbs->empty() && (*tbs)[0].tag == 0xA0 ? 1 : 0;
  auto element = [&](std::size_t i, std::uint8_t tag) -> const der::Tlv* {
    return i < tbs->size() && (*tbs)[i].tag == tag ? &(*tbs)[i] : nullptr;
  };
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

Result<Bytes> sign_pdf(ByteView pdf, signer::Signer& signer,
                       tsa::TimestampClient* timestamp_client, const SignOptions& options) {
  if (auto rect = check_rect(options.rect); !rect) return std::unexpected(rect.error());

  std::optional<pdf::Prepared> prepared;
  Bytes certificate;
  std::vector<Bytes> chain;
  cert::CertificateFields fields;
  {
    // The document reads the caller's bytes in place (no copy of the file) and is dropped as
    // soon as the update is written.
    auto document = pdf::load_borrowed(pdf);
    if (!document) return std::unexpected(std::move(document).error());

    auto cert = signer.certificate();
    if (!cert) return std::unexpected(Error::Signer(std::move(cert).error()));
    certificate = std::move(*cert);
    auto extra = signer.chain();
    if (!extra) return std::unexpected(Error::Signer(std::move(extra).error()));
    chain = std::move(*extra);

    auto split = internal::certificate_fields(certificate);
    if (!split) return std::unexpected(Error::InvalidCertificate());
    fields = std::move(*split);

    const auto when = time::UtcTime::from_unix(options.signing_time);
    const std::string name = options.signer_name ? *options.signer_name
                             : fields.common_name ? *fields.common_name
                                                  : std::string("Unknown signer");
    const auto lines =
        appearance::lines(options.labels, name, when, options.reason, options.location);

    pdf::SignatureFields signature_fields;
    signature_fields.appearance = appearance::stream(lines, options.rect.width, options.rect.height);
    signature_fields.date = when.pdf_date();
    signature_fields.rect = options.rect;
    signature_fields.reason = options.reason;
    signature_fields.location = options.location;
    signature_fields.page = options.page;
    auto update = pdf::prepare(pdf, *document, signature_fields);
    if (!update) return std::unexpected(std::move(update).error());
    prepared.emplace(std::move(*update));
  }

  const auto [before, after] = prepared->signed_ranges();
  const Sha256Digest document_digest = Sha256().update(before).update(after).finish();
  const Bytes attributes = cms::signed_attributes(document_digest, certificate, fields);

  auto signature = signer.sign_sha256(sha256(attributes));
  if (!signature) return std::unexpected(Error::Signer(std::move(signature).error()));
  if (signature->empty())
    return std::unexpected(Error::Signer(boxed_message("the signer returned an empty signature")));

  std::optional<Bytes> token;
  if (timestamp_client) {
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
  if (auto embedded = prepared->embed(signed_data); !embedded)
    return std::unexpected(embedded.error());
  return std::move(prepared->bytes);
}

}  // namespace pades
