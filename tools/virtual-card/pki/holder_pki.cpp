/*
 * Makes the holder's certificates and keys with OpenSSL, writes them as a card directory and
 * checks signatures against them. make_holder_pki builds a chain from the root down, since a
 * certificate needs its issuer's key and certificate first, then writes the files one after the
 * other and returns the same certificates in memory. openssl_verify stands apart from it: it takes
 * its input as bytes and needs no directory.
 */
#include "virtual_card/holder_pki.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>

#include "testkit/pki.hpp"

namespace virtual_card {

namespace {

using Bytes = std::vector<std::uint8_t>;

namespace kit = testkit::pki;
using Key = kit::Pkey;
using Cert = kit::Cert;

// A null issuer is for the self-signed root, which passes its own key as issuer_key. The validity
// bounds are offsets in seconds: one day back, so that a certificate is already valid when used at
// once, and five years of 365 days ahead.
Cert issue(kit::Name subject, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key,
           long serial, std::vector<kit::Extension> extensions) {
  return kit::certificate({.subject = std::move(subject),
                           .serial = serial,
                           .not_before = -86400L,
                           .not_after = 5L * 365 * 86400,
                           .extensions = std::move(extensions)},
                          subject_key, issuer_key, issuer);
}

Bytes der(X509* x) { return kit::der(x); }

bool write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Gives true so that it can stand in the && chain of make_holder_pki beside write_file.
bool write_key(const std::string& path, EVP_PKEY* key) {
  kit::write_private_key(path, key);
  return true;
}

const kit::Name kOrg = {{"C", "ES"}, {"O", "DIRECCION GENERAL DE LA POLICIA"}, {"OU", "DNIE"}};

// base is taken by value, so kOrg and holder stay unchanged and can be extended again; the added
// attributes come last.
kit::Name with(kit::Name base, const kit::Name& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

}  // namespace

// A directory that exists already is no error, and its files are overwritten.
std::expected<HolderPki, std::string> make_holder_pki(const std::string& dir, const PkiOptions& o) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir);

  Key root_key = kit::rsa_key(), ca_key = kit::rsa_key(), auth_key = kit::rsa_key(),
      sign_key = kit::rsa_key();

  // The root issues the CA, which issues the holder's certificates: one CA below the root.
  const Cert root = issue(with(kOrg, {{"CN", "AC RAIZ DNIE PRUEBAS"}}), root_key.get(), nullptr,
                          root_key.get(), 1,
                          {kit::ca_constraints(1), kit::key_usage("keyCertSign,cRLSign"),
                           kit::subject_key_id()});
  const Cert ca = issue(with(kOrg, {{"CN", "AC DNIE PRUEBAS 004"}}), ca_key.get(), root.get(),
                        root_key.get(), 2,
                        {kit::ca_constraints(0), kit::key_usage("keyCertSign,cRLSign"),
                         kit::subject_key_id(), kit::authority_key_id()});

  const kit::Name holder = {
      {"C", "ES"}, {"serialNumber", "99999999R"}, {"SN", "PRUEBA VIRTUAL"}, {"GN", "ANA"}};
  // Both holder certificates differ just in role, key, serial and usage; the role ends up in the
  // common name, as in "PRUEBA VIRTUAL, ANA (FIRMA)".
  auto leaf = [&](const char* role, EVP_PKEY* key, long serial, const char* usage) {
    return issue(with(holder, {{"CN", std::string("PRUEBA VIRTUAL, ANA (") + role + ")"}}), key,
                 ca.get(), ca_key.get(), serial,
                 {kit::end_entity_constraints(), kit::key_usage(usage), kit::subject_key_id(),
                  kit::authority_key_id()});
  };
  const Cert auth = leaf("AUTENTICACION", auth_key.get(), 0x1001, "digitalSignature");
  const Cert sign = leaf("FIRMA", sign_key.get(), 0x1002, "nonRepudiation");

  // Filled by position: the order must follow the fields of HolderPki, whose four certificates
  // have the same type and could be swapped unnoticed.
  HolderPki pki{dir, o.pin, der(root.get()), der(ca.get()), der(auth.get()), der(sign.get())};
  // One setting per line; the defaults of PkiOptions give "compressed sign" and "tries 3".
  std::string options;
  if (o.compress_auth) options += "compressed auth\n";
  if (o.compress_sign) options += "compressed sign\n";
  options += "tries " + std::to_string(o.tries) + "\n";
  // A reused directory may hold ca.der from an earlier run, which would still list the CA when
  // list_ca is false. A missing file is fine, so ec is not looked at.
  std::filesystem::remove(dir + "/ca.der", ec);
  // Stops at the first failed write and leaves the files written before it in place.
  const bool ok = write_file(dir + "/auth.der", pki.auth_certificate) &&
                  write_file(dir + "/sign.der", pki.sign_certificate) &&
                  write_file(dir + "/root.der", pki.root_certificate) &&
                  (!o.list_ca || write_file(dir + "/ca.der", pki.ca_certificate)) &&
                  write_key(dir + "/auth.pem", auth_key.get()) &&
                  write_key(dir + "/sign.pem", sign_key.get()) &&
                  write_file(dir + "/pin", Bytes(o.pin.begin(), o.pin.end())) &&
                  write_file(dir + "/options", Bytes(options.begin(), options.end()));
  if (!ok) return std::unexpected("cannot write the card directory " + dir);
  return pki;
}

// An error means that the check could not be made; false means that it was made and the signature
// does not match.
std::expected<bool, std::string> openssl_verify(const std::vector<std::uint8_t>& certificate,
                                                const std::vector<std::uint8_t>& digest_info,
                                                const std::vector<std::uint8_t>& signature) {
  // d2i_X509 moves the pointer it is given, hence a separate variable.
  const unsigned char* p = certificate.data();
  Cert x(d2i_X509(nullptr, &p, static_cast<long>(certificate.size())));
  if (!x) return std::unexpected("not a certificate");
  Key key(X509_get_pubkey(x.get()));
  if (!key) return std::unexpected("no public key");
  // No digest is set on the context, so OpenSSL compares the unpadded signature with digest_info
  // as it stands: the caller passes the whole DigestInfo, not the bare hash.
  ovek::openssl::PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return std::unexpected("verify set-up");
  }
  // EVP_PKEY_verify can also return a negative value, so comparing with 1 turns both a mismatch
  // and an error into false.
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest_info.data(),
                         digest_info.size()) == 1;
}

}  // namespace virtual_card
