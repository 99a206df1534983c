// Writes the C++ source that embeds the mock card's two built-in certificates.
//
// The keys are throwaway: they are generated in memory for this run and freed
// before the program ends, so no private key ever reaches the disk. Nothing
// verifies these signatures; only the certificates' content matters.
//
//   generate_mock_certs [output.cpp]      (stdout when no path is given)

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ovek/openssl.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "generate_mock_certs: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

template <class T, void (*Free)(T*)>
using Ptr = ovek::openssl::Ptr<T, Free>;
using KeyPtr = ovek::openssl::Pkey;
using CertPtr = ovek::openssl::Cert;
using NamePtr = ovek::openssl::Name;
using TimePtr = Ptr<ASN1_TIME, ASN1_TIME_free>;
using IntPtr = Ptr<ASN1_INTEGER, ASN1_INTEGER_free>;
using ExtPtr = Ptr<X509_EXTENSION, X509_EXTENSION_free>;

KeyPtr rsa_2048() {
  KeyPtr key(EVP_RSA_gen(2048));  // public exponent 65537
  if (!key) fail("RSA key generation failed");
  return key;
}

struct Attribute {
  int nid;
  int string_type;
  const char* value;
};

NamePtr make_name(std::initializer_list<Attribute> attributes) {
  NamePtr name(X509_NAME_new());
  if (!name) fail("X509_NAME_new");
  for (const auto& a : attributes) {
    // A plain (non-MBSTRING) type is stored as given, so the string type is exact.
    if (X509_NAME_add_entry_by_NID(name.get(), a.nid, a.string_type,
                                   reinterpret_cast<const unsigned char*>(a.value), -1, -1,
                                   0) != 1) {
      fail("X509_NAME_add_entry_by_NID");
    }
  }
  return name;
}

void add_extension(X509* cert, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, nullptr, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail("extension");
}

struct CertificatePlan {
  const char* symbol;
  long serial;
  const char* subject_cn;
  const char* key_usage;
  std::size_t expected_size;
};

std::vector<unsigned char> make_certificate(const CertificatePlan& plan, EVP_PKEY* issuer_key) {
  KeyPtr subject_key = rsa_2048();
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) fail("X509_new");

  IntPtr serial(ASN1_INTEGER_new());
  if (!serial || ASN1_INTEGER_set(serial.get(), plan.serial) != 1 ||
      X509_set_serialNumber(cert.get(), serial.get()) != 1) {
    fail("serial");
  }

  NamePtr issuer = make_name({
      {NID_countryName, V_ASN1_PRINTABLESTRING, "ES"},
      {NID_organizationName, V_ASN1_UTF8STRING, "DIRECCION GENERAL DE LA POLICIA"},
      {NID_organizationalUnitName, V_ASN1_UTF8STRING, "DNIE"},
      {NID_commonName, V_ASN1_UTF8STRING, "AC DNIE 004"},
  });
  NamePtr subject = make_name({
      {NID_countryName, V_ASN1_PRINTABLESTRING, "ES"},
      {NID_serialNumber, V_ASN1_PRINTABLESTRING, "IDCES-00000000T"},
      {NID_commonName, V_ASN1_UTF8STRING, plan.subject_cn},
  });
  if (X509_set_issuer_name(cert.get(), issuer.get()) != 1 ||
      X509_set_subject_name(cert.get(), subject.get()) != 1) {
    fail("names");
  }

  // UTCTime up to 2049, GeneralizedTime from 2050 on (RFC 5280).
  TimePtr not_before(ASN1_TIME_new());
  TimePtr not_after(ASN1_TIME_new());
  if (!not_before || !not_after ||
      ASN1_UTCTIME_set_string(not_before.get(), "250101000000Z") != 1 ||
      ASN1_GENERALIZEDTIME_set_string(not_after.get(), "21000101000000Z") != 1 ||
      X509_set1_notBefore(cert.get(), not_before.get()) != 1 ||
      X509_set1_notAfter(cert.get(), not_after.get()) != 1) {
    fail("validity");
  }

  if (X509_set_pubkey(cert.get(), subject_key.get()) != 1) fail("public key");
  add_extension(cert.get(), NID_basic_constraints, "CA:FALSE");
  add_extension(cert.get(), NID_key_usage, plan.key_usage);

  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) fail("signing");

  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) fail("i2d_X509");
  std::vector<unsigned char> out(der, der + len);
  OPENSSL_free(der);
  if (out.size() != plan.expected_size) {
    std::fprintf(stderr, "%s: %zu bytes, expected %zu\n", plan.symbol, out.size(),
                 plan.expected_size);
    fail("unexpected certificate size");
  }
  return out;
}

void write_array(std::FILE* f, const char* symbol, const std::vector<unsigned char>& bytes) {
  std::fprintf(f, "const std::uint8_t %s[] = {", symbol);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::fprintf(f, "%s0x%02X,", i % 12 == 0 ? "\n    " : " ", bytes[i]);
  }
  std::fprintf(f, "\n};\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [output.cpp]\n", argv[0]);
    return 2;
  }
  const CertificatePlan plans[] = {
      {"kAuthenticationCertificateDer", 0x0A01, "MOCK DNIE (AUTENTICACION)",
       "critical,digitalSignature", 838},
      {"kSigningCertificateDer", 0x0A02, "MOCK DNIE (FIRMA)", "critical,nonRepudiation", 830},
  };

  KeyPtr issuer_key = rsa_2048();
  std::vector<std::vector<unsigned char>> certs;
  for (const auto& s : plans) certs.push_back(make_certificate(s, issuer_key.get()));
  issuer_key.reset();

  std::FILE* f = argc == 2 ? std::fopen(argv[1], "w") : stdout;
  if (f == nullptr) fail("cannot open the output file");
  std::fprintf(f,
               "// Generated by tools/mock-certs/generate_mock_certs.cpp; do not edit.\n"
               "// The mock card's built-in certificates. Their keys were thrown away.\n\n"
               "#include \"mock_certificates.hpp\"\n\n"
               "namespace dnie_core::mock::detail {\n\n");
  for (std::size_t i = 0; i < certs.size(); ++i) {
    write_array(f, plans[i].symbol, certs[i]);
    std::fprintf(f, "\n");
  }
  std::fprintf(f, "}  // namespace dnie_core::mock::detail\n");
  if (f != stdout && std::fclose(f) != 0) fail("cannot write the output file");
  return 0;
}
