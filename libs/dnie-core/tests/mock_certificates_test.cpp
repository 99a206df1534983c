// The mock's built-in certificates as OpenSSL reads them.

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "dnie_core/mock.hpp"

using namespace dnie_core;
using namespace dnie_core::types;

namespace {

// Lets unique_ptr hand the certificate back to OpenSSL, so it is freed even when a failed ASSERT
// leaves the test early.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The ASN.1 string tag is compared along with the text, so the same words encoded as
// PrintableString instead of UTF8String count as a mismatch.
struct Attribute {
  int nid;
  int type;
  std::string value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};
// GoogleTest uses this to print the vectors of a failed comparison; a country entry reads C/19=ES,
// where 19 is the PrintableString tag.
std::ostream& operator<<(std::ostream& os, const Attribute& a) {
  return os << OBJ_nid2sn(a.nid) << "/" << a.type << "=" << a.value;
}

// Keeps the order in which the name is encoded; the comparisons with the expected lists and the
// reversal in rfc4514 both depend on it.
std::vector<Attribute> attributes(const X509_NAME* name) {
  std::vector<Attribute> out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    // The value is copied by its length rather than up to a terminator, so a zero byte inside it
    // would show as a difference, and the copy does not depend on the certificate staying alive.
    out.push_back({OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), ASN1_STRING_type(v),
                   std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                               static_cast<std::size_t>(ASN1_STRING_length(v)))});
    // One attribute per RDN.
    EXPECT_EQ(X509_NAME_ENTRY_set(e), i);
  }
  return out;
}

// RFC 4514 text: last RDN first, the card library's short names.
std::string rfc4514(const std::vector<Attribute>& attrs) {
  std::string out;
  // Walking backwards turns the encoded order C, SERIALNUMBER, CN into the text "CN=...,
  // SERIALNUMBER=..., C=ES".
  for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
    const char* type = it->nid == NID_commonName            ? "CN"
                       : it->nid == NID_serialNumber        ? "SERIALNUMBER"
                       : it->nid == NID_countryName         ? "C"
                       : it->nid == NID_organizationName    ? "O"
                       : it->nid == NID_organizationalUnitName ? "OU"
                                                            : "?";
    if (!out.empty()) out += ", ";
    // Values go in without escaping, which is enough here because the names compared hold no
    // comma, plus sign or other character that RFC 4514 escapes.
    out += std::string(type) + "=" + it->value;
  }
  return out;
}

// ASN1_TIME_to_tm reads both UTCTime and GeneralizedTime, and timegm takes the fields as UTC, so
// the result does not change with the time zone of the machine: 250101000000Z gives 1735689600.
std::int64_t unix_seconds(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return static_cast<std::int64_t>(timegm(&tm));
}

// The raw characters show how the time was encoded, which a conversion to seconds would hide.
std::string time_text(const ASN1_TIME* t) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                     static_cast<std::size_t>(ASN1_STRING_length(t)));
}

// Absent parameters would come back as V_ASN1_UNDEF, so this tells an explicit NULL from a missing
// field. The pointers filled in belong to alg and are not freed.
void expect_null_parameters(const X509_ALGOR* alg) {
  const ASN1_OBJECT* oid = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&oid, &ptype, &pval, alg);
  EXPECT_EQ(OBJ_obj2nid(oid), NID_sha256WithRSAEncryption);
  EXPECT_EQ(ptype, V_ASN1_NULL);
}

// Each certificate is checked against literal values and then against the fields the card reports,
// so the test fails if the DER and the reported fields drift apart.
TEST(MockCertificates, OpenSslReadsTheListedContent) {
  struct Case {
    KeyKind kind;
    std::size_t size;
    std::vector<std::uint8_t> serial;
    const char* cn;
    std::uint32_t key_usage;
  } cases[] = {
      {KeyKind::Authentication, 838, {0x0A, 0x01}, "MOCK DNIE (AUTENTICACION)",
       KU_DIGITAL_SIGNATURE},
      {KeyKind::Signing, 830, {0x0A, 0x02}, "MOCK DNIE (FIRMA)", KU_NON_REPUDIATION},
  };
  // Listed in encoded order, country first, which is the reverse of the text in cert->issuer.
  const std::vector<Attribute> issuer = {
      {NID_countryName, V_ASN1_PRINTABLESTRING, "ES"},
      {NID_organizationName, V_ASN1_UTF8STRING, "DIRECCION GENERAL DE LA POLICIA"},
      {NID_organizationalUnitName, V_ASN1_UTF8STRING, "DNIE"},
      {NID_commonName, V_ASN1_UTF8STRING, "AC DNIE 004"},
  };
  std::vector<Bytes> moduli;
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_text(c.kind));
    // A new card with no PIN verified: reading a certificate must work without one.
    mock::MockCard card;
    auto cert = card.certificate(c.kind);
    ASSERT_TRUE(cert);
    ASSERT_EQ(cert->der.size(), c.size);

    // d2i_X509 moves this pointer past what it parsed, so it has to be a separate variable; its
    // final position then reveals trailing bytes.
    const unsigned char* p = cert->der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(cert->der.size())));
    ASSERT_TRUE(x);
    EXPECT_EQ(p, cert->der.data() + cert->der.size());  // nothing after the certificate
    EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);

    const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
    EXPECT_EQ(Bytes(ASN1_STRING_get0_data(serial),
                    ASN1_STRING_get0_data(serial) + ASN1_STRING_length(serial)),
              c.serial);
    // OpenSSL stores the magnitude in the bytes and the sign in the type, so the byte comparison
    // alone would not notice a negative serial.
    EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);
    EXPECT_EQ(cert->serial, c.kind == KeyKind::Authentication ? "0A01" : "0A02");

    const auto issuer_attrs = attributes(X509_get_issuer_name(x.get()));
    EXPECT_EQ(issuer_attrs, issuer);
    EXPECT_EQ(rfc4514(issuer_attrs), cert->issuer);
    const auto subject_attrs = attributes(X509_get_subject_name(x.get()));
    const std::vector<Attribute> subject = {
        {NID_countryName, V_ASN1_PRINTABLESTRING, "ES"},
        {NID_serialNumber, V_ASN1_PRINTABLESTRING, "IDCES-00000000T"},
        {NID_commonName, V_ASN1_UTF8STRING, c.cn},
    };
    EXPECT_EQ(subject_attrs, subject);
    EXPECT_EQ(rfc4514(subject_attrs), cert->subject);

    const ASN1_TIME* nb = X509_get0_notBefore(x.get());
    const ASN1_TIME* na = X509_get0_notAfter(x.get());
    // X.509 writes years up to 2049 as UTCTime with two digits and later ones as GeneralizedTime,
    // so 2025 and 2100 need different types in one certificate.
    EXPECT_EQ(ASN1_STRING_type(nb), V_ASN1_UTCTIME);
    EXPECT_EQ(time_text(nb), "250101000000Z");
    EXPECT_EQ(ASN1_STRING_type(na), V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(time_text(na), "21000101000000Z");
    EXPECT_EQ(unix_seconds(nb), cert->not_before);
    EXPECT_EQ(unix_seconds(na), cert->not_after);

    // Extensions: basicConstraints (cA false, not critical), keyUsage (critical), nothing else.
    EXPECT_EQ(X509_get_ext_count(x.get()), 2);
    const int bc = X509_get_ext_by_NID(x.get(), NID_basic_constraints, -1);
    // The search returns an index, or -1 when the extension is absent, so 0 is a valid find.
    ASSERT_GE(bc, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x.get(), bc)), 0);
    // This flag comes from the decoded extension, so it covers the cA value, where the lines above
    // cover only presence and criticality.
    EXPECT_EQ(X509_get_extension_flags(x.get()) & EXFLAG_CA, 0u);
    const int ku = X509_get_ext_by_NID(x.get(), NID_key_usage, -1);
    ASSERT_GE(ku, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x.get(), ku)), 1);
    // OpenSSL reports all bits set when the extension is missing, which is why its presence is
    // asserted first.
    EXPECT_EQ(X509_get_key_usage(x.get()), c.key_usage);
    // The count of two already rules these out; naming them makes a failure say which one
    // appeared.
    EXPECT_EQ(X509_get_ext_by_NID(x.get(), NID_subject_key_identifier, -1), -1);
    EXPECT_EQ(X509_get_ext_by_NID(x.get(), NID_authority_key_identifier, -1), -1);

    // The nine flags of the reported certificate are the KeyUsage bits.
    const std::uint32_t bits = X509_get_key_usage(x.get());
    EXPECT_EQ(cert->digital_signature, (bits & KU_DIGITAL_SIGNATURE) != 0);
    EXPECT_EQ(cert->non_repudiation, (bits & KU_NON_REPUDIATION) != 0);
    EXPECT_EQ(cert->key_encipherment, (bits & KU_KEY_ENCIPHERMENT) != 0);
    EXPECT_EQ(cert->data_encipherment, (bits & KU_DATA_ENCIPHERMENT) != 0);
    EXPECT_EQ(cert->key_agreement, (bits & KU_KEY_AGREEMENT) != 0);
    EXPECT_EQ(cert->key_cert_sign, (bits & KU_KEY_CERT_SIGN) != 0);
    EXPECT_EQ(cert->crl_sign, (bits & KU_CRL_SIGN) != 0);
    EXPECT_EQ(cert->encipher_only, (bits & KU_ENCIPHER_ONLY) != 0);
    // decipherOnly is the ninth bit and falls in the second byte of the BIT STRING, so a reader
    // that looks at one byte only would miss it.
    EXPECT_EQ(cert->decipher_only, (bits & KU_DECIPHER_ONLY) != 0);

    // sha256WithRSAEncryption with NULL parameters inside and outside the TBS part.
    expect_null_parameters(X509_get0_tbs_sigalg(x.get()));
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* outer = nullptr;
    X509_get0_signature(&sig, &outer, x.get());
    expect_null_parameters(outer);
    // 256 bytes are the 2048 bits of the RSA modulus; only the length is checked, the signature is
    // not verified.
    EXPECT_EQ(ASN1_STRING_length(sig), 256);

    // RSA-2048, e = 65537.
    EVP_PKEY* key = X509_get0_pubkey(x.get());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    // Starting from null makes EVP_PKEY_get_bn_param allocate the numbers, which the test then
    // owns and frees below; the key itself is borrowed from the certificate.
    BIGNUM* e = nullptr;
    BIGNUM* n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, "e", &e), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, "n", &n), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    Bytes modulus(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, modulus.data());
    moduli.push_back(modulus);
    BN_free(e);
    BN_free(n);
  }
  // Must stop the test on failure, as the next line indexes both elements.
  ASSERT_EQ(moduli.size(), 2u);
  EXPECT_NE(moduli[0], moduli[1]);  // each certificate has its own key
}

}  // namespace
