/*
 * Builds an RFC 3161 timestamp request and checks the answer to it, working directly on DER
 * elements. A nonce is derived from the signature and the signing time, and request encodes it
 * with the hash to be stamped. token_from_response then walks down the reply and hands back the
 * token only if its status, hash algorithm, hash and nonce fit. The caller must therefore pass the
 * same imprint and nonce to both. Whatever is wrong with a reply becomes an Error::TsaResponse
 * with a short text.
 */
#include "pades/tsa.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "pades/sha256.hpp"

namespace pades::tsa {

namespace {

// 06 09 60 86 48 01 65 03 04 02 01
const Bytes& sha256_oid() {
  static const Bytes value = der::oid({2, 16, 840, 1, 101, 3, 4, 2, 1});
  return value;
}
// Like the OID above, this is a whole element with tag and length, which is why it is compared
// with an element's `encoded` bytes and not its `content`.
const Bytes& signed_data_oid() {
  static const Bytes value = der::oid({1, 2, 840, 113549, 1, 7, 2});
  return value;
}
const Bytes& tst_info_oid() {
  static const Bytes value = der::oid({1, 2, 840, 113549, 1, 9, 16, 1, 4});
  return value;
}

bool same(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

// An index past the end gives nullopt instead of undefined behaviour; expect then reports it with
// the same text as a wrong tag.
std::optional<der::Tlv> at(const std::vector<der::Tlv>& list, std::size_t i) {
  if (i < list.size()) return list[i];
  return std::nullopt;
}

std::unexpected<Error> fail(std::string_view text) { return std::unexpected(malformed(text)); }

// This and exact turn the DER reader's error into a TSA response error, so the functions below can
// pass it straight up.
Result<std::vector<der::Tlv>> split(ByteView data) {
  auto list = der::children(data);
  if (!list) return fail(list.error());
  return std::move(*list);
}

Result<der::Tlv> exact(ByteView data, std::uint8_t tag) {
  auto element = der::read_exact(data, tag);
  if (!element) return fail(element.error());
  return *element;
}

// "[2]", "[0, 0]": the status octets as the message shows them.
std::string octet_list(ByteView octets) {
  std::string out = "[";
  for (std::size_t i = 0; i < octets.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(octets[i]);
  }
  out += ']';
  return out;
}

}  // namespace

// The result depends only on its inputs: the same signature and time give the same nonce, and no
// random source is needed. It is the first eight bytes of a SHA-256 over a fixed label, the
// signature and the time.
Nonce nonce(ByteView signature, std::int64_t signing_time) {
  std::array<std::uint8_t, 8> time{};
  // Going through unsigned makes a time before 1970 its two's complement bits, so the shifts below
  // are plain bit moves.
  const auto bits = static_cast<std::uint64_t>(signing_time);
  for (std::size_t i = 0; i < time.size(); ++i) {
    // The highest byte comes first: the shift is 56 for i = 0 and 0 for i = 7, so a time of 258
    // ends in the bytes 1, 2.
    time[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  }
  const auto digest =
      Sha256()
          .update({reinterpret_cast<const std::uint8_t*>(nonce_label.data()), nonce_label.size()})
          .update(signature)
          .update(time)
          .finish();
  Nonce out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

Bytes request(Imprint imprint, std::span<const std::uint8_t, 8> nonce) {
  static const Bytes version = {0x02, 0x01, 0x01};
  static const Bytes null = {0x05, 0x00};
  static const Bytes cert_req = {0x01, 0x01, 0xFF};
  const Bytes algorithm = der::tlv(0x30, [&] {
    Bytes c = sha256_oid();
    c.insert(c.end(), null.begin(), null.end());
    return c;
  }());
  const Bytes hashed = der::tlv(0x04, imprint);
  Bytes message_imprint_content = algorithm;
  message_imprint_content.insert(message_imprint_content.end(), hashed.begin(), hashed.end());
  const Bytes message_imprint = der::tlv(0x30, message_imprint_content);
  // token_from_response encodes the nonce with the same helper before comparing, so leading zeros
  // or a high top bit cannot make the two differ.
  const Bytes nonce_int = der::unsigned_integer(nonce);

  Bytes content;
  for (const Bytes* part : {&version, &message_imprint, &nonce_int, &cert_req}) {
    content.insert(content.end(), part->begin(), part->end());
  }
  return der::tlv(0x30, content);
}

Result<der::Tlv> expect(const std::optional<der::Tlv>& element, std::uint8_t tag,
                        std::string_view text) {
  if (element && element->tag == tag) return *element;
  return fail(text);
}

// The elements inside `element`, which must have `tag`.
Result<std::vector<der::Tlv>> expect_parts(const std::optional<der::Tlv>& element,
                                           std::uint8_t tag, std::string_view text) {
  auto e = expect(element, tag, text);
  if (!e) return std::unexpected(e.error());
  return split(e->content);
}

// The elements inside the one element `data` holds, which must have `tag`.
Result<std::vector<der::Tlv>> exact_parts(ByteView data, std::uint8_t tag) {
  auto e = exact(data, tag);
  if (!e) return std::unexpected(e.error());
  return split(e->content);
}

Error malformed(std::string_view text) { return Error::TsaResponse(std::string(text)); }

// Descends from the token to the fields of its TSTInfo: ContentInfo, the [0] wrapper, SignedData,
// encapContentInfo, another [0] wrapper, an OCTET STRING, and the SEQUENCE inside it. The token's
// own tag is not tested here; token_from_response has already done that.
Result<std::vector<der::Tlv>> tst_info_fields(const der::Tlv& token) {
  auto parts = split(token.content);
  if (!parts) return std::unexpected(parts.error());

  const auto content_type = at(*parts, 0);
  if (!content_type || !same(content_type->encoded, signed_data_oid())) {
    return fail("the token is not a SignedData");
  }
  auto explicit_content = expect(at(*parts, 1), 0xA0, "missing SignedData");
  if (!explicit_content) return std::unexpected(explicit_content.error());

  auto signed_parts = exact_parts(explicit_content->content, 0x30);
  if (!signed_parts) return std::unexpected(signed_parts.error());

  // Index 2 follows the version and the digest algorithms.
  auto encap_parts = expect_parts(at(*signed_parts, 2), 0x30, "missing encapContentInfo");
  if (!encap_parts) return std::unexpected(encap_parts.error());

  const auto e_content_type = at(*encap_parts, 0);
  if (!e_content_type || !same(e_content_type->encoded, tst_info_oid())) {
    return fail("the token does not contain a TSTInfo");
  }
  auto e_content = expect(at(*encap_parts, 1), 0xA0, "missing eContent");
  if (!e_content) return std::unexpected(e_content.error());

  // The TSTInfo is DER packed inside an OCTET STRING, so it is parsed anew from the string's
  // content. Only the primitive form, tag 0x04, is accepted.
  auto octets = exact(e_content->content, 0x04);
  if (!octets) return std::unexpected(octets.error());
  return exact_parts(octets->content, 0x30);
}

Result<Bytes> token_from_response(ByteView response, Imprint imprint,
                                  std::span<const std::uint8_t, 8> nonce) {
  auto resp_parts = exact_parts(response, 0x30);
  if (!resp_parts) return std::unexpected(resp_parts.error());

  // PKIStatusInfo: only the status is read; statusString and failInfo are not.
  auto status_parts = expect_parts(at(*resp_parts, 0), 0x30, "missing status");
  if (!status_parts) return std::unexpected(status_parts.error());
  auto status = expect(at(*status_parts, 0), 0x02, "missing status");
  if (!status) return std::unexpected(status.error());
  // granted (0) or grantedWithMods (1), minimally encoded.
  if (status->content.size() != 1 || status->content[0] > 1) {
    return fail("the TSA rejected the request (status " + octet_list(status->content) + ")");
  }

  auto token = expect(at(*resp_parts, 1), 0x30, "missing timeStampToken");
  if (!token) return std::unexpected(token.error());
  auto fields = tst_info_fields(*token);
  if (!fields) return std::unexpected(fields.error());

  // In TSTInfo the version and the policy come first, so the imprint is element 2.
  auto imprint_parts = expect_parts(at(*fields, 2), 0x30, "missing messageImprint");
  if (!imprint_parts) return std::unexpected(imprint_parts.error());

  auto algorithm_parts = expect_parts(at(*imprint_parts, 0), 0x30, "missing hashAlgorithm");
  if (!algorithm_parts) return std::unexpected(algorithm_parts.error());
  // Only the OID is compared; the parameters are ignored, so a TSA may send a NULL there or leave
  // them out.
  const auto algorithm_oid = at(*algorithm_parts, 0);
  if (!algorithm_oid || !same(algorithm_oid->encoded, sha256_oid())) {
    return fail("unexpected hash algorithm");
  }

  auto hashed = expect(at(*imprint_parts, 1), 0x04, "missing hashedMessage");
  if (!hashed) return std::unexpected(hashed.error());
  if (!same(hashed->content, imprint)) return fail("the token is for another signature");

  // The nonce is optional in TSTInfo and comes after genTime; the serial number
  // (also an INTEGER) is before it and must not be taken for it.
  const auto it = std::find_if(fields->begin() + std::min<std::ptrdiff_t>(5, std::ssize(*fields)),
                               fields->end(), [](const der::Tlv& f) { return f.tag == 0x02; });
  // The search starts at index 5, after version, policy, imprint, serial number and genTime; the
  // min keeps the start inside a shorter list. Of the optional fields that can precede the nonce,
  // accuracy is a SEQUENCE and ordering a BOOLEAN, so the first INTEGER found is the nonce. A
  // token without one is refused too, since the request always sends it.
  if (it == fields->end() || !same(it->encoded, der::unsigned_integer(nonce))) {
    return fail("nonce mismatch");
  }

  // Returns the token element with its tag and length, without the response around it, which is
  // the form signed_data embeds.
  return Bytes(token->encoded.begin(), token->encoded.end());
}

}  // namespace pades::tsa
