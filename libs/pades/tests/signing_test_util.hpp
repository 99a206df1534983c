#pragma once
// What the signing, CMS and time-stamp tests sign with and check against, all made at test time:
// a small PKI (root CA, a signer with non-repudiation, a time-stamp authority; RSA or P-256), a
// software signer over OpenSSL, OpenSSL as the time-stamp authority (in this process, or a
// configuration for `openssl ts -reply`), an NSS database that trusts the root, and readers for
// the signature of a signed file.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ovek/openssl.hpp"
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "der_test_util.hpp"
#include "pades/der.hpp"
#include "pades/error.hpp"
#include "pades/signer.hpp"
#include "pades/timestamp_client.hpp"
#include "pades/types.hpp"
#include "test_files.hpp"
#include "testkit/crypto.hpp"
#include "testkit/pki.hpp"

namespace signing_test {

using pades::Bytes;
using pades::ByteView;
namespace fs = std::filesystem;

using ovek::openssl::Deleter;
template <class T, void (*F)(T*)>
using Ptr = ovek::openssl::Ptr<T, F>;
using PKey = ovek::openssl::Pkey;
using PKeyCtx = ovek::openssl::PkeyCtx;
using Cert = ovek::openssl::Cert;
using Bio = ovek::openssl::Bio;
using Cms = Ptr<CMS_ContentInfo, CMS_ContentInfo_free>;
using Store = Ptr<X509_STORE, X509_STORE_free>;
using TsResp = Ptr<TS_RESP, TS_RESP_free>;
using TsCtx = Ptr<TS_RESP_CTX, TS_RESP_CTX_free>;
using Obj = Ptr<ASN1_OBJECT, ASN1_OBJECT_free>;
using P12 = Ptr<PKCS12, PKCS12_free>;
using TsReq = Ptr<TS_REQ, TS_REQ_free>;
using Bn = ovek::openssl::Bn;

inline void fail(const std::string& what) { throw std::runtime_error(what); }

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline ByteView view_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// OpenSSL's digests: what a test expects does not lean on pades::sha256.
using Digest = std::array<std::uint8_t, 32>;
using testkit::digest;
inline Digest sha256(ByteView data) {
  const Bytes d = digest(EVP_sha256(), data);
  Digest out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// ---- files and programs ----------------------------------------------------------------------

using pades_test::quoted;
using pades_test::Ran;
using pades_test::read_file;
using pades_test::TempDir;
using pades_test::write_file;

// A shell command's exit status and its standard output and errors together.
inline Ran run(const std::string& command) { return pades_test::run(command + " 2>&1"); }

// ---- a test PKI --------------------------------------------------------------------------------

enum class Role { Ca, Signer, Tsa };
enum class KeyKind { Rsa2048, P256 };

inline PKey new_key(KeyKind kind) {
  return kind == KeyKind::Rsa2048 ? testkit::pki::rsa_key(2048) : testkit::pki::ec_key("P-256");
}
inline PKey rsa_key() { return new_key(KeyKind::Rsa2048); }

// Another owner of a key or certificate that something else holds.
inline PKey owned(EVP_PKEY* key) {
  EVP_PKEY_up_ref(key);
  return PKey(key);
}
inline Cert owned(X509* cert) {
  X509_up_ref(cert);
  return Cert(cert);
}

template <class T, int (*I2D)(const T*, unsigned char**)>
Bytes encode(const T* value) {
  unsigned char* buf = nullptr;
  const int n = I2D(value, &buf);
  if (n <= 0) fail("DER encoding failed");
  Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}
inline Bytes der_of(const X509* cert) { return testkit::pki::der(cert); }

struct Subject {
  std::vector<std::pair<std::string, std::string>> entries;  // ("CN", "Test Signer"), ...
};

// A certificate's serial number: a small one, or wide(): 20 random octets with the top bit set,
// whose INTEGER then carries a leading 00.
class Serial {
 public:
  Serial(long number) : number_(number) {}  // a plain number reads as a serial
  static Serial wide() {
    Serial s(0);
    s.wide_ = true;
    return s;
  }
  long number() const { return number_; }
  // Empty for a plain number.
  Bytes magnitude() const {
    if (!wide_) return {};
    Bytes out(20);
    Bn bn(BN_new());
    if (!bn || BN_rand(bn.get(), 160, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_bn2binpad(bn.get(), out.data(), static_cast<int>(out.size())) != 20)
      fail("no random serial number");
    return out;
  }

 private:
  long number_;
  bool wide_ = false;
};

// A certificate valid from an hour ago for a day. A CA is self-signed when issuer is null.
inline Cert make_cert(EVP_PKEY* key, const Subject& subject, Role role, X509* issuer,
                      EVP_PKEY* issuer_key, const Serial& serial) {
  namespace kit = testkit::pki;
  std::vector<kit::Extension> extensions{kit::subject_key_id()};
  if (issuer) extensions.push_back(kit::authority_key_id());
  switch (role) {
    case Role::Ca:
      extensions.insert(extensions.end(), {kit::ca_constraints(), kit::key_usage("keyCertSign,cRLSign")});
      break;
    case Role::Signer:  // like a DNIe signing certificate: non-repudiation only
      extensions.insert(extensions.end(), {kit::end_entity_constraints(), kit::key_usage("nonRepudiation")});
      break;
    case Role::Tsa:
      extensions.insert(extensions.end(), {kit::end_entity_constraints(),
                                           kit::key_usage("digitalSignature,nonRepudiation"),
                                           kit::extended_key_usage("timeStamping")});
      break;
  }
  kit::Name name;
  for (const auto& [field, value] : subject.entries) name.push_back({field, value});
  return kit::certificate({.subject = std::move(name),
                           .serial = serial.number(),
                           .serial_magnitude = serial.magnitude(),
                           .not_before = -3600L,
                           .not_after = 86400L,
                           .extensions = std::move(extensions)},
                          key, issuer_key, issuer);
}

struct KeyPair {
  PKey key;
  Cert cert;
  Bytes der;
};

struct Pki {
  KeyPair ca, signer, tsa;

  // One of each kind per test process: key generation is the slow part. The signing tests use
  // RSA, as the card does; P-256 serves where the key type does not matter and speed does.
  static const Pki& shared(KeyKind kind = KeyKind::Rsa2048) {
    if (kind == KeyKind::P256) {
      static const Pki* ec = create(KeyKind::P256);
      return *ec;
    }
    static const Pki* rsa = create(KeyKind::Rsa2048);
    return *rsa;
  }

  // Another certificate from the same root.
  Cert issue(EVP_PKEY* key, const Subject& subject, Role role, const Serial& serial) const {
    return make_cert(key, subject, role, ca.cert.get(), ca.key.get(), serial);
  }

  // ca.pem, signer.pem, signer.key, signer.p12 (password "test"), tsa.pem, tsa.key.
  void write_files(const fs::path& dir) const {
    testkit::pki::write_pem(dir / "ca.pem", ca.cert.get());
    testkit::pki::write_pem(dir / "signer.pem", signer.cert.get());
    testkit::pki::write_pem(dir / "tsa.pem", tsa.cert.get());
    testkit::pki::write_private_key(dir / "signer.key", signer.key.get());
    testkit::pki::write_private_key(dir / "tsa.key", tsa.key.get());

    P12 p12(PKCS12_create("test", "Test Signer", signer.key.get(), signer.cert.get(), nullptr,
                          0, 0, 0, 0, 0));
    if (!p12) fail("PKCS12_create failed");
    write_file(dir / "signer.p12", encode<PKCS12, i2d_PKCS12>(p12.get()));
    ::chmod((dir / "signer.p12").c_str(), 0600);
  }

 private:
  static const Pki* create(KeyKind kind) {
    auto* p = new Pki;
    p->ca.key = new_key(kind);
    p->ca.cert = make_cert(p->ca.key.get(), {{{"CN", "Ovek Test Root CA"}, {"O", "Ovek Tests"}}},
                           Role::Ca, nullptr, nullptr, 1);
    p->signer.key = new_key(kind);
    p->signer.cert = p->issue(p->signer.key.get(),
                              {{{"C", "ES"}, {"O", "Ovek Tests"}, {"CN", "Test Signer"}}},
                              Role::Signer, 2);
    p->tsa.key = new_key(kind);
    p->tsa.cert = p->issue(p->tsa.key.get(), {{{"CN", "Ovek Test TSA"}}}, Role::Tsa, 3);
    for (KeyPair* k : {&p->ca, &p->signer, &p->tsa}) k->der = der_of(k->cert.get());
    return p;
  }
};

// An NSS database in `dir` (made with certutil) that trusts the root for signing. With
// `import_signer`, the signer's key and certificate are in it too, under the nickname
// "Test Signer", for `pdfsig -add-signature -nick`.
inline void make_nss_db(const fs::path& dir, const fs::path& pki_dir, bool import_signer) {
  const std::string db = "sql:" + dir.string();
  Ran r = run("certutil -N -d " + db + " --empty-password");
  if (r.status != 0) fail("certutil -N: " + r.output);
  r = run("certutil -A -d " + db + " -n 'Ovek Test Root CA' -t CT,C,C -i " +
          quoted(pki_dir / "ca.pem"));
  if (r.status != 0) fail("certutil -A: " + r.output);
  if (import_signer) {
    r = run("pk12util -i " + quoted(pki_dir / "signer.p12") + " -d " + db + " -W test -K ''");
    if (r.status != 0) fail("pk12util: " + r.output);
  }
}

// ---- signer and time-stamp authority -----------------------------------------------------------

using testkit::pki::kSha256DigestInfo;

// RSA PKCS#1 v1.5 over the DigestInfo of a SHA-256 digest, as a card signs.
inline Bytes rsa_sign_digest(EVP_PKEY* key, ByteView digest) {
  auto signature = testkit::pki::rsa_sign_sha256(key, digest);
  if (!signature) fail("RSA sign failed");
  return std::move(*signature);
}

// A signer over an OpenSSL key that records how it was called.
class SoftwareSigner : public pades::Signer {
 public:
  SoftwareSigner(EVP_PKEY* key, Bytes certificate, std::vector<Bytes> chain = {})
      : key_(key), certificate_(std::move(certificate)), chain_(std::move(chain)) {}
  explicit SoftwareSigner(const KeyPair& kp, std::vector<Bytes> chain = {})
      : SoftwareSigner(kp.key.get(), kp.der, std::move(chain)) {}

  std::expected<Bytes, pades::BoxedError> certificate() override {
    calls.push_back("certificate");
    return certificate_;
  }
  std::expected<std::vector<Bytes>, pades::BoxedError> chain() override {
    calls.push_back("chain");
    return chain_;
  }
  std::expected<Bytes, pades::BoxedError> sign_sha256(ByteView digest) override {
    calls.push_back("sign_sha256");
    digests.emplace_back(digest.begin(), digest.end());
    if (digest.size() != 32) return std::unexpected(pades::boxed_message("not a SHA-256 digest"));
    return rsa_sign_digest(key_, digest);
  }

  std::vector<std::string> calls;
  std::vector<Bytes> digests;  // what sign_sha256 was given

 private:
  EVP_PKEY* key_;
  Bytes certificate_;
  std::vector<Bytes> chain_;
};

// The policy ts_response stamps under.
inline constexpr const char* kTsaPolicy = "1.3.6.1.4.1.55555.1";

struct TsaOptions {
  bool sha384 = false;           // also accept SHA-384 imprints
  bool optional_fields = false;  // accuracy, ordering and the TSA's name
  std::optional<Bytes> serial;   // magnitude of the serial number (default 1)
};

inline ASN1_INTEGER* serial_from(TS_RESP_CTX*, void* data) {
  const auto* magnitude = static_cast<const Bytes*>(data);
  Bn bn(BN_bin2bn(magnitude->data(), static_cast<int>(magnitude->size()), nullptr));
  return BN_to_ASN1_INTEGER(bn.get(), nullptr);
}

// OpenSSL's TS_RESP_CTX answering a DER request with `tsa`'s key and certificate; what went wrong
// when it gives no answer at all (a request it refuses is answered, with a rejection).
inline std::expected<Bytes, std::string> ts_response(const KeyPair& tsa, ByteView request,
                                                     const TsaOptions& options = {}) {
  TsCtx ctx(TS_RESP_CTX_new());
  Obj policy(OBJ_txt2obj(kTsaPolicy, 1));
  if (!ctx || TS_RESP_CTX_set_signer_cert(ctx.get(), tsa.cert.get()) != 1 ||
      TS_RESP_CTX_set_signer_key(ctx.get(), tsa.key.get()) != 1 ||
      TS_RESP_CTX_set_def_policy(ctx.get(), policy.get()) != 1 ||
      TS_RESP_CTX_add_md(ctx.get(), EVP_sha256()) != 1 ||
      (options.sha384 && TS_RESP_CTX_add_md(ctx.get(), EVP_sha384()) != 1) ||
      TS_RESP_CTX_set_ess_cert_id_digest(ctx.get(), EVP_sha256()) != 1)
    return std::unexpected("TSA setup failed");
  if (options.optional_fields) {
    if (TS_RESP_CTX_set_accuracy(ctx.get(), 1, 500, 0) != 1)
      return std::unexpected("TSA setup failed");
    TS_RESP_CTX_add_flags(ctx.get(), TS_ORDERING | TS_TSA_NAME);
  }
  if (options.serial) {
    TS_RESP_CTX_set_serial_cb(ctx.get(), serial_from, const_cast<Bytes*>(&*options.serial));
  }
  Bio in(BIO_new_mem_buf(request.data(), static_cast<int>(request.size())));
  TsResp resp(TS_RESP_create_response(ctx.get(), in.get()));
  if (!resp) return std::unexpected("TSA could not answer");
  return encode<TS_RESP, i2d_TS_RESP>(resp.get());
}

// A time-stamp client whose authority is ts_response with the PKI's TSA.
class LocalTsa : public pades::tsa::TimestampClient {
 public:
  explicit LocalTsa(const Pki& pki) : pki_(pki) {}

  std::expected<Bytes, pades::BoxedError> send_request(ByteView request) override {
    requests.emplace_back(request.begin(), request.end());
    auto response = ts_response(pki_.tsa, request);
    if (!response) return std::unexpected(pades::boxed_message(response.error()));
    return *response;
  }

  std::vector<Bytes> requests;

 private:
  const Pki& pki_;
};

// tsa.cnf in `dir`, an `openssl ts -reply` configuration for the authority whose files
// Pki::write_files left there. The serial file tsaserial holds `serial` (hex; the next stamp has
// one more); `settings` are further lines of the authority's section (policy, digests, ...).
inline fs::path write_ts_config(const fs::path& dir, std::string_view serial,
                                const std::string& settings) {
  write_file(dir / "tsaserial", std::string(serial) + "\n");
  write_file(dir / "tsa.cnf", "[ tsa ]\n"
                              "default_tsa = local\n"
                              "[ local ]\n"
                              "dir = " + dir.string() + "\n"
                              "serial = $dir/tsaserial\n"
                              "crypto_device = builtin\n"
                              "signer_cert = $dir/tsa.pem\n"
                              "certs = $dir/ca.pem\n"
                              "signer_key = $dir/tsa.key\n"
                              "signer_digest = sha256\n"
                              "ess_cert_id_alg = sha256\n" +
                              settings);
  return dir / "tsa.cnf";
}

// ---- reading a signed file back ----------------------------------------------------------------

// The n-th signature dictionary's /ByteRange (0: the first in the file) and its /Contents.
struct SignatureInFile {
  std::uint64_t ranges[4] = {};
  Bytes cms;  // the DER SignedData ContentInfo, without the zero padding
  Bytes signed_bytes(ByteView file) const {
    Bytes out(file.begin() + static_cast<std::ptrdiff_t>(ranges[0]),
              file.begin() + static_cast<std::ptrdiff_t>(ranges[0] + ranges[1]));
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(ranges[2]),
               file.begin() + static_cast<std::ptrdiff_t>(ranges[2] + ranges[3]));
    return out;
  }
};

// Length of the DER element at the start of data (definite lengths only).
inline std::size_t der_length(ByteView data) {
  if (data.size() < 2) fail("no DER element");
  std::size_t len = data[1], header = 2;
  if (len & 0x80) {
    const std::size_t count = len & 0x7F;
    if (count == 0 || count > 4 || data.size() < 2 + count) fail("bad DER length");
    len = 0;
    for (std::size_t i = 0; i < count; ++i) len = len << 8 | data[2 + i];
    header += count;
  }
  if (header + len > data.size()) fail("DER element longer than its data");
  return header + len;
}

// Hex digits and nothing else: /Contents holds no white space.
inline Bytes unhex(std::string_view text) {
  if (text.find_first_not_of("0123456789ABCDEFabcdef") != std::string_view::npos)
    fail("not a hex digit");
  return pades_test::hex(text);
}

inline SignatureInFile signature_in(ByteView file, std::size_t n) {
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  std::size_t at = 0;
  for (std::size_t i = 0;; ++i) {
    at = text.find("/ByteRange [", at);
    if (at == std::string_view::npos) fail("no signature " + std::to_string(n));
    at += 12;
    if (i == n) break;
  }
  SignatureInFile s;
  const char* p = text.data() + at;
  for (auto& r : s.ranges) {
    char* end = nullptr;
    r = std::strtoull(p, &end, 10);
    p = end;
  }
  if (s.ranges[0] != 0 || s.ranges[0] + s.ranges[1] >= s.ranges[2] ||
      s.ranges[2] + s.ranges[3] > file.size())
    fail("implausible /ByteRange");
  const std::uint64_t open = s.ranges[1], close = s.ranges[2] - 1;
  if (text[open] != '<' || text[close] != '>') fail("/ByteRange does not frame /Contents");
  const Bytes all = unhex(text.substr(open + 1, close - open - 1));
  s.cms.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(der_length(all)));
  return s;
}

// One whole CMS ContentInfo, nothing after it.
inline Cms parse_cms(ByteView der) {
  const unsigned char* p = der.data();
  Cms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms) fail("not a CMS ContentInfo");
  if (p != der.data() + der.size()) fail("trailing data after the CMS ContentInfo");
  return cms;
}

// OpenSSL's CMS_verify of a detached SignedData over `content`, trusting `root`, with `flags`
// besides CMS_BINARY (CMS_CADES: the ESS signing-certificate binding too); "" when valid.
inline std::string cms_verify(CMS_ContentInfo* cms, ByteView content, X509* root,
                              unsigned int flags = 0) {
  Store store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), root);
  Bio data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (CMS_verify(cms, nullptr, store.get(), data.get(), nullptr, CMS_BINARY | flags) == 1) return {};
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return buf;
}
inline std::string cms_verify(ByteView der, ByteView content, X509* root) {
  return cms_verify(parse_cms(der).get(), content, root);
}

// The elements of the one SignerInfo of a SignedData ContentInfo (version, sid, digestAlgorithm,
// signedAttrs, ...), read with our DER reader; views into `content_info`.
inline std::vector<pades::der::Tlv> signer_info(ByteView content_info) {
  // ContentInfo > [0] > SignedData > signerInfos (last) > SignerInfo
  namespace der = pades::der;
  auto ci = der::children(der::read_exact(content_info, 0x30).value().content).value();
  auto sd_body = der::children(der::read_exact(ci.at(1).content, 0x30).value().content).value();
  auto infos = der::children(sd_body.back().content).value();
  if (infos.size() != 1) fail("not one SignerInfo");
  return der::children(infos[0].content).value();
}

// What a SignerInfo carries, read with OpenSSL, and its signed attributes as the DER SET whose
// digest was signed (re-tagged from [0] to 0x31), read with our DER reader.
struct SignerParts {
  Bytes signed_attributes;
  Bytes message_digest;
  Bytes signature;
  int unsigned_count = 0;
  std::optional<Bytes> token;  // the timeStampToken attribute's value
};

inline SignerParts signer_parts(ByteView encoded) {
  Cms cms = parse_cms(encoded);
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  if (sk_CMS_SignerInfo_num(infos) != 1) fail("not one SignerInfo");
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, 0);
  SignerParts out;
  const ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
  out.signature.assign(ASN1_STRING_get0_data(sig), ASN1_STRING_get0_data(sig) + ASN1_STRING_length(sig));
  auto* md = static_cast<ASN1_OCTET_STRING*>(CMS_signed_get0_data_by_OBJ(
      si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
  if (!md) fail("no messageDigest");
  out.message_digest.assign(ASN1_STRING_get0_data(md), ASN1_STRING_get0_data(md) + ASN1_STRING_length(md));
  out.unsigned_count = std::max(0, CMS_unsigned_get_attr_count(si));  // -1: none at all
  const int at = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
  if (at >= 0) {
    X509_ATTRIBUTE* attr = CMS_unsigned_get_attr(si, at);
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
    if (!value || value->type != V_ASN1_SEQUENCE) fail("timeStampToken is not a SEQUENCE");
    const ASN1_STRING* seq = value->value.sequence;
    out.token.emplace(ASN1_STRING_get0_data(seq), ASN1_STRING_get0_data(seq) + ASN1_STRING_length(seq));
  }

  for (const auto& e : signer_info(encoded)) {
    if (e.tag == 0xA0) {
      out.signed_attributes = pades::der::tlv(0x31, e.content);
      break;
    }
  }
  if (out.signed_attributes.empty()) fail("no signed attributes");
  return out;
}

}  // namespace signing_test
