#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "dnie_core/issuers.hpp"
#include "issuers_settings.hpp"
#include "pkcs15_builders.hpp"
#include "settings.hpp"
#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

using namespace dnie_core;
using namespace dnie_core::test;

namespace {

// An intermediate CA like the card authority's, with the given 20-byte key identifier (hex).
Bytes test_ca(const char* cn, const std::string& key_id) {
  CertRecipe spec;
  spec.subject = {utf8("2.5.4.6", "ES"), utf8("2.5.4.10", "DIRECCION GENERAL DE LA POLICIA"),
                  utf8("2.5.4.11", "DNIE"), utf8("2.5.4.3", cn)};
  spec.issuer = {utf8("2.5.4.6", "ES"), utf8("2.5.4.10", "DIRECCION GENERAL DE LA POLICIA"),
                 utf8("2.5.4.11", "DNIE"), utf8("2.5.4.3", "AC RAIZ DNIE 2")};
  spec.extensions = {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                     {NID_subject_key_identifier, key_id}};
  return make_cert(spec);
}

std::string key_id(std::uint8_t fill) {
  std::string out;
  for (int i = 0; i < 20; ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%s%02X", i ? ":" : "", static_cast<unsigned>(fill + i));
    out += buf;
  }
  return out;
}

// A holder certificate issued by `ca`: OpenSSL takes its authority key identifier from the
// CA's subject key identifier.
Bytes issued_by(const Bytes& ca_der) {
  X509Ptr ca = read_cert(ca_der);
  const X509Ptr leaf = testkit::pki::certificate(
      {.subject = {{"CN", "GARCIA LOPEZ, JUAN (FIRMA)"}},
       .serial = 7,
       .not_before = 0L,
       .not_after = 3600L,
       .extensions = {testkit::pki::key_usage("nonRepudiation"), testkit::pki::authority_key_id()}},
      test_key(), test_key(), ca.get());
  // The chain is real: OpenSSL accepts the CA as the issuer of the leaf.
  EXPECT_EQ(X509_check_issued(ca.get(), leaf.get()), X509_V_OK);
  return testkit::pki::der(leaf.get());
}

// The CA's SKI extension value with its OCTET STRING tag replaced (the identifier bytes stay).
Bytes with_malformed_key_id(Bytes ca) {
  const Bytes marker = h("0603551D0E0416 0414");
  auto at = std::search(ca.begin(), ca.end(), marker.begin(), marker.end());
  EXPECT_NE(at, ca.end());
  *(at + 7) = 0x03;
  return ca;
}

struct TestCas {
  Bytes ca4 = test_ca("AC DNIE 004", key_id(0x10));
  Bytes ca5 = test_ca("AC DNIE 005", key_id(0x40));
  Bytes ca6 = test_ca("AC DNIE 006", key_id(0x70));
  Bytes other = test_ca("AC OTRA", key_id(0xA0));
  std::vector<Bytes> list() const { return {ca4, ca5, ca6}; }
};

TEST(IssuerCertificate, MatchesByKeyIdentifier) {
  const TestCas cas;
  const std::vector<Bytes> list = cas.list();
  for (const Bytes* ca : {&cas.ca4, &cas.ca5, &cas.ca6}) {
    EXPECT_EQ(issuers::issuer_certificate(issued_by(*ca), list), *ca);
  }
  // Returned unchanged, whatever else the list holds.
  const std::vector<Bytes> with_junk = {h("3000"), Bytes{}, cas.ca6};
  EXPECT_EQ(issuers::issuer_certificate(issued_by(cas.ca6), with_junk), cas.ca6);
  // The first match wins.
  const Bytes twin = test_ca("AC DNIE 005 BIS", key_id(0x40));
  const std::vector<Bytes> twins = {cas.ca4, twin, cas.ca5};
  EXPECT_EQ(issuers::issuer_certificate(issued_by(cas.ca5), twins), twin);
}

TEST(IssuerCertificate, NoMatch) {
  const TestCas cas;
  const std::vector<Bytes> list = cas.list();
  EXPECT_EQ(issuers::issuer_certificate(issued_by(cas.other), list), std::nullopt);
  EXPECT_EQ(issuers::issuer_certificate(holder_cert("A, B", "critical,nonRepudiation"), list),
            std::nullopt);  // no authority key identifier
  EXPECT_EQ(issuers::issuer_certificate(h("30030201"), list), std::nullopt);
  EXPECT_EQ(issuers::issuer_certificate(issued_by(cas.ca4), {}), std::nullopt);

  // Identifiers that differ only in length, and one that is not an OCTET STRING.
  const std::string id = key_id(0x10);
  const std::vector<Bytes> near_misses = {test_ca("LONGER", id + ":00"),
                                          test_ca("SHORTER", id.substr(0, id.size() - 3)),
                                          with_malformed_key_id(cas.ca4)};
  EXPECT_EQ(issuers::issuer_certificate(issued_by(cas.ca4), near_misses), std::nullopt);
  const std::vector<Bytes> then_good = {near_misses[2], cas.ca4};
  EXPECT_EQ(issuers::issuer_certificate(issued_by(cas.ca4), then_good), cas.ca4);
}

TEST(IssuerCertificate, FromSettingsDocument) {
  const TestCas cas;
  nlohmann::json doc = {{"issuer_certificates",
                         {testkit::base64(cas.ca4), 5, "not base64!", testkit::base64(cas.ca5), testkit::base64(cas.ca6)}}};
  EXPECT_EQ(issuers::detail::certificates_from_settings(doc), cas.list());
  EXPECT_TRUE(issuers::detail::certificates_from_settings(nlohmann::json::object()).empty());
  EXPECT_TRUE(issuers::detail::certificates_from_settings({{"issuer_certificates", "x"}}).empty());
}

TEST(IssuerCertificate, ConfiguredInTheSettingsFile) {
  // The settings are read once per process: check them in a fresh one. That process runs this
  // test again up to here, with its own certificates and file.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const TestCas cas;
  const Bytes leaf = issued_by(cas.ca5);
  const testkit::TempDir tmp("issuers-settings");
  const auto file = tmp.file("settings.json");
  std::ofstream(file) << nlohmann::json{
      {"issuer_certificates", {testkit::base64(cas.ca4), testkit::base64(cas.ca5), testkit::base64(cas.ca6)}}}.dump();
  EXPECT_EXIT(
      {
        ::setenv(settings::kPathVariable, file.c_str(), 1);
        const bool ok = issuers::configured_certificates() == cas.list() &&
                        issuers::issuer_certificate(leaf) == cas.ca5;
        std::filesystem::remove_all(file.parent_path());  // the child process made its own folder
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
