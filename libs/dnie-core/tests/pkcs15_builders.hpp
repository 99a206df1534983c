#pragma once
// PKCS#15 directory entries, compressed certificate files and test certificates for the
// certificate-discovery tests.

#include <zlib.h>

#include <optional>
#include <string_view>

#include "der_builder.hpp"
#include "openssl_cert.hpp"
#include "test_bytes.hpp"

namespace dnie_core::test {

// A Path SEQUENCE: the file identifiers (hex), then whatever `extra` (hex) holds.
inline Bytes path_sequence(std::string_view ids, std::string_view extra = "") {
  return seq({tlv(0x04, h(ids)), h(extra)});
}

// An ODF record of the certificates choice (A4) pointing at a directory file.
inline Bytes odf_entry(const Bytes& path, std::uint8_t tag = 0xA4) { return tlv(tag, path); }

// An X.509 certificate entry of a certificate directory file.
inline Bytes cdf_entry(const Bytes& path, bool with_sub_class = false) {
  const Bytes common = seq({tlv(0x0C, text("CertFirmaDigital"))});
  const Bytes class_attributes = seq({tlv(0x04, h("0102030405060708"))});
  const Bytes sub_class = with_sub_class ? tlv(0xA0, seq({tlv(0x04, h("AA"))})) : Bytes{};
  return seq({common, class_attributes, sub_class, tlv(0xA1, seq({path}))});
}

inline Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

inline Bytes zlib_compress(const Bytes& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

// The card's compressed form: U and C (little-endian), the zlib stream, any trailing bytes.
// `uncompressed` and `compressed` replace the true lengths when given.
inline Bytes compressed_file(const Bytes& data, std::optional<std::uint32_t> uncompressed = {},
                             std::optional<std::uint32_t> compressed = {},
                             const Bytes& trailing = {}) {
  const Bytes stream = zlib_compress(data);
  return join({le32(uncompressed.value_or(static_cast<std::uint32_t>(data.size()))),
               le32(compressed.value_or(static_cast<std::uint32_t>(stream.size()))), stream,
               trailing});
}

inline NameEntry utf8(const char* oid, std::string_view value, bool same_rdn = false) {
  return NameEntry{oid, V_ASN1_UTF8STRING, text(value), same_rdn};
}

inline const std::vector<NameEntry>& dnie_issuer() {
  static const std::vector<NameEntry> issuer = {
      utf8("2.5.4.6", "ES"), utf8("2.5.4.10", "DIRECCION GENERAL DE LA POLICIA"),
      utf8("2.5.4.11", "DNIE"), utf8("2.5.4.3", "AC DNIE 004")};
  return issuer;
}

// A card-holder certificate with the given keyUsage (X509V3 config text; empty: none).
inline Bytes holder_cert(std::string_view cn, std::string_view key_usage,
                         Bytes serial = {0x01}) {
  CertRecipe spec;
  spec.subject = {utf8("2.5.4.6", "ES"), utf8("2.5.4.5", "IDCES-99999999R"),
                  utf8("2.5.4.3", cn)};
  spec.issuer = dnie_issuer();
  spec.serial = std::move(serial);
  spec.not_before = "240315000000Z";
  spec.not_after = "290315000000Z";
  if (!key_usage.empty()) spec.extensions.push_back({NID_key_usage, std::string(key_usage)});
  return make_cert(spec);
}

inline constexpr std::int64_t kHolderNotBefore = 1710460800;  // 2024-03-15
inline constexpr std::int64_t kHolderNotAfter = 1868227200;   // 2029-03-15

}  // namespace dnie_core::test
