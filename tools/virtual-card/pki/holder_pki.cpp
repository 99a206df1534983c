#include "virtual_card/holder_pki.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

namespace virtual_card {

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

struct Name {
  std::vector<std::pair<std::string, std::string>> entries;  // short name, value
};

bool set_name(X509_NAME* n, const Name& name) {
  for (const auto& [field, value] : name.entries) {
    if (X509_NAME_add_entry_by_txt(n, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0) != 1) {
      return false;
    }
  }
  return true;
}

std::expected<Cert, std::string> issue(const Name& subject, EVP_PKEY* subject_key,
                                       X509* issuer, EVP_PKEY* issuer_key, long serial,
                                       const std::vector<std::pair<int, std::string>>& extensions) {
  Cert x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  if (!set_name(X509_get_subject_name(x.get()), subject)) return std::unexpected("subject");
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer)
                                       : X509_get_subject_name(x.get()));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 5L * 365 * 86400);
  X509_set_pubkey(x.get(), subject_key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return std::unexpected("extension " + value);
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x.get(), issuer_key, EVP_sha256()) <= 0) return std::unexpected("signing");
  return x;
}

Bytes der(X509* x) {
  unsigned char* out = nullptr;
  const int len = i2d_X509(x, &out);
  Bytes b(out, out + (len > 0 ? len : 0));
  OPENSSL_free(out);
  return b;
}

bool write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool write_key(const std::string& path, EVP_PKEY* key) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
  return ok;
}

const Name kOrg = {{{"C", "ES"}, {"O", "DIRECCION GENERAL DE LA POLICIA"}, {"OU", "DNIE"}}};

Name with(Name base, std::vector<std::pair<std::string, std::string>> more) {
  for (auto& e : more) base.entries.push_back(std::move(e));
  return base;
}

}  // namespace

std::expected<HolderPki, std::string> make_holder_pki(const std::string& dir, const PkiOptions& o) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir);

  Key root_key(EVP_RSA_gen(2048)), ca_key(EVP_RSA_gen(2048)), auth_key(EVP_RSA_gen(2048)),
      sign_key(EVP_RSA_gen(2048));
  if (!root_key || !ca_key || !auth_key || !sign_key) return std::unexpected("key generation");

  // The root issues the CA, which issues the holder's certificates: one CA below the root.
  const std::vector<std::pair<int, std::string>> ca_extensions = {
      {NID_basic_constraints, "critical,CA:TRUE,pathlen:1"},
      {NID_key_usage, "critical,keyCertSign,cRLSign"},
      {NID_subject_key_identifier, "hash"}};
  auto root = issue(with(kOrg, {{"CN", "AC RAIZ DNIE PRUEBAS"}}), root_key.get(), nullptr,
                    root_key.get(), 1, ca_extensions);
  if (!root) return std::unexpected(root.error());
  auto ca = issue(with(kOrg, {{"CN", "AC DNIE PRUEBAS 004"}}), ca_key.get(), root->get(),
                  root_key.get(), 2,
                  {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                   {NID_subject_key_identifier, "hash"},
                   {NID_authority_key_identifier, "keyid:always"}});
  if (!ca) return std::unexpected(ca.error());

  const Name holder = {{{"C", "ES"},
                        {"serialNumber", "99999999R"},
                        {"SN", "PRUEBA VIRTUAL"},
                        {"GN", "ANA"}}};
  auto leaf = [&](const char* role, EVP_PKEY* key, long serial, const char* usage) {
    return issue(with(holder, {{"CN", std::string("PRUEBA VIRTUAL, ANA (") + role + ")"}}), key,
                 ca->get(), ca_key.get(), serial,
                 {{NID_basic_constraints, "critical,CA:FALSE"},
                  {NID_key_usage, usage},
                  {NID_subject_key_identifier, "hash"},
                  {NID_authority_key_identifier, "keyid:always"}});
  };
  auto auth = leaf("AUTENTICACION", auth_key.get(), 0x1001, "critical,digitalSignature");
  if (!auth) return std::unexpected(auth.error());
  auto sign = leaf("FIRMA", sign_key.get(), 0x1002, "critical,nonRepudiation");
  if (!sign) return std::unexpected(sign.error());

  HolderPki pki{dir, o.pin, der(root->get()), der(ca->get()), der(auth->get()), der(sign->get())};
  std::string options;
  if (o.compress_auth) options += "compressed auth\n";
  if (o.compress_sign) options += "compressed sign\n";
  options += "tries " + std::to_string(o.tries) + "\n";
  std::filesystem::remove(dir + "/ca.der", ec);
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

std::expected<bool, std::string> openssl_verify(const std::vector<std::uint8_t>& certificate,
                                                const std::vector<std::uint8_t>& digest_info,
                                                const std::vector<std::uint8_t>& signature) {
  const unsigned char* p = certificate.data();
  Cert x(d2i_X509(nullptr, &p, static_cast<long>(certificate.size())));
  if (!x) return std::unexpected("not a certificate");
  Key key(X509_get_pubkey(x.get()));
  if (!key) return std::unexpected("no public key");
  std::unique_ptr<EVP_PKEY_CTX, Free> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return std::unexpected("verify set-up");
  }
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest_info.data(),
                         digest_info.size()) == 1;
}

}  // namespace virtual_card
