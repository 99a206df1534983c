/*
 * Tests the building of timestamp requests, the nonce in them and the reading of authority
 * responses, with OpenSSL as the independent second reader. A signature is hashed and given a
 * nonce, the request goes to a test authority, and the answer is read back against the same
 * imprint and nonce. Faulty responses are mostly made from valid ones by editing their DER tree at
 * a path of child indexes, so that one chosen place is wrong. The fixture prepares its folder, PKI
 * files and two signature values once for the suite, and its tests rely on them being there.
 */
#include "pades/tsa.hpp"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "der_test_util.hpp"
#include "pades/der.hpp"
#include "signing_test_util.hpp"

namespace {

namespace der = pades::der;
namespace tsa = pades::tsa;
namespace fs = std::filesystem;
using pades::Bytes;
using pades::ByteView;
using pades_test::cat;
using pades_test::hex;
using pades_test::to_hex;
using signing_test::Bn;
using signing_test::bytes_of;
using signing_test::Digest;
using signing_test::digest;
using signing_test::encode;
using signing_test::Obj;
using signing_test::Ran;
using signing_test::read_file;
using signing_test::run;
using signing_test::sha256;
using signing_test::TsaOptions;
using signing_test::TsReq;
using signing_test::TsResp;
using signing_test::write_file;

// ---- DER surgery on real responses ----------------------------------------

// Replaces the element reached by path (child indexes, each one level down)
// with whatever f returns: nothing removes it, several elements are allowed.
// Every enclosing element is re-encoded with a correct length.
using Edit = std::function<Bytes(const der::Tlv&)>;

// Walks one level of the tree per call and takes the first index off the path each time, so path
// must not be empty. An index past the last child fails the expectation and leaves the content as
// it was.
Bytes edit_content(ByteView content, std::span<const std::size_t> path, const Edit& f) {
  auto list = der::children(content);
  EXPECT_TRUE(list.has_value()) << "path leads into something that does not split";
  if (!list) return {};
  EXPECT_LT(path[0], list->size());
  Bytes out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const der::Tlv& e = (*list)[i];
    Bytes piece;
    if (i != path[0]) {
      // Siblings are copied with their original header, so an odd encoding elsewhere in the
      // response survives the edit.
      piece.assign(e.encoded.begin(), e.encoded.end());
    } else if (path.size() == 1) {
      // The result of f goes in unchecked. That lets a case plant broken bytes, such as 02 05 01,
      // which announces five octets and has one, while the lengths around it stay correct.
      piece = f(e);
    } else {
      // The length is computed from the new content, so an edit that grows or shrinks an element
      // can't make an enclosing one fail on its length first.
      piece = der::tlv(e.tag, edit_content(e.content, path.subspan(1), f));
    }
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

Bytes edit(ByteView whole, std::vector<std::size_t> path, const Edit& f) {
  // The input's own first byte serves as the expected tag, so an element of any type can be edited
  // as long as it is complete and nothing follows it.
  auto top = der::read_exact(whole, whole.empty() ? 0 : whole[0]);
  EXPECT_TRUE(top.has_value());
  // An empty path means the outermost element itself, which is how the envelope's tag or content
  // is changed.
  if (path.empty()) return f(*top);
  return der::tlv(top->tag, edit_content(top->content, path, f));
}

Edit replace_with(Bytes b) {
  // The lambda owns the bytes and returns a copy, so the same Edit can be applied more than once.
  return [b = std::move(b)](const der::Tlv&) { return b; };
}
// Empty bytes take the place of the whole element, header included; keep(0) differs in that it
// leaves an element of length zero behind.
Edit removed() { return replace_with({}); }
// The whole identifier octet is replaced, class and constructed bit included, while the content
// stays. That separates a failure on the tag from one on the content.
Edit retagged(std::uint8_t tag) {
  return [tag](const der::Tlv& e) { return der::tlv(tag, e.content); };
}
// Keeps the first n children of the element.
Edit keep(std::size_t n) {
  // If n is larger than the number of children, all of them stay. The element has to be one whose
  // content splits into elements.
  return [n](const der::Tlv& e) {
    auto list = der::children(e.content);
    Bytes content;
    for (std::size_t i = 0; i < n && i < list->size(); ++i) {
      content.insert(content.end(), (*list)[i].encoded.begin(), (*list)[i].encoded.end());
    }
    return der::tlv(e.tag, content);
  };
}
// The element followed by more elements.
Edit followed_by(Bytes extra) {
  // The extra bytes become siblings in the parent and need not be well formed: a lone 04 makes the
  // parent's content impossible to split.
  return [extra = std::move(extra)](const der::Tlv& e) { return cat({e.encoded, extra}); };
}
// Extra bytes at the end of the element's content.
Edit content_plus(Bytes extra) {
  // Unlike followed_by, this puts the bytes inside the element and raises its own length to match.
  return [extra = std::move(extra)](const der::Tlv& e) {
    return der::tlv(e.tag, cat({e.content, extra}));
  };
}

// Where things are in a TimeStampResp.
const std::vector<std::size_t> kStatus = {0, 0};
// The token is the second child of the response, after the status info.
const std::vector<std::size_t> kToken = {1};
// Child 1 of the token is its [0] wrapper, and child 0 of that is the SignedData.
const std::vector<std::size_t> kSignedData = {1, 1, 0};
// Index 2 skips the version and the digest algorithms of the SignedData.
const std::vector<std::size_t> kEncap = {1, 1, 0, 2};
const std::vector<std::size_t> kOctets = {1, 1, 0, 2, 1, 0};
// The last step goes into an OCTET STRING. It works because edit_content splits the content of
// whatever element the path names, without looking at its tag, and these octets are themselves one
// DER element.
const std::vector<std::size_t> kTstInfo = {1, 1, 0, 2, 1, 0, 0};

// The base path comes in by value, so the shared constants don't change. sub(kTstInfo, {2, 0, 0})
// gives 1, 1, 0, 2, 1, 0, 0, 2, 0, 0: the hash OID inside the messageImprint.
std::vector<std::size_t> sub(std::vector<std::size_t> a, std::initializer_list<std::size_t> b) {
  a.insert(a.end(), b);
  return a;
}

// Holds what the authority tests have in common. request_for and check derive imprint and nonce
// from the signature and kTime in the same way, so a response matches only if both were given the
// same signature.
class TsaTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The PKI files must be in the folder before a
  // test starts an openssl command that reads ca.pem from it.
  static void SetUpTestSuite() {
    dir_ = new signing_test::TempDir("pades-tsa");
    pki().write_files(dir_->path());

    // Signature values whose nonces start below and above 0x80, so that both
    // INTEGER forms occur.
    for (int i = 0; !low_sig_ || !high_sig_; ++i) {
      Bytes sig = digest(EVP_sha512(), bytes_of("signature " + std::to_string(i)));
      // The 64 digest bytes are padded to 256. The digest part differs for each i, which gives
      // each round a new nonce.
      sig.resize(256, 0x5A);
      const auto n = tsa::nonce(sig, kTime);
      // A first byte below 0x80 needs no sign octet in the INTEGER; from 0x80 on a 00 goes in
      // front. The loop runs until both slots are filled, and each slot keeps the first value
      // found for it.
      auto& slot = n[0] < 0x80 ? low_sig_ : high_sig_;
      if (!slot) slot = sig;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // P-256 keys: quick to make, and what is read here does not depend on the authority's key.
  static const signing_test::Pki& pki() { return signing_test::Pki::shared(signing_test::KeyKind::P256); }

  // The authority's answer to a DER request, built by OpenSSL's TS_RESP_CTX.
  static Bytes stamp(ByteView request, const TsaOptions& options = {}) {
    // A refusal by the authority still counts as a response here, with a rejecting status inside;
    // the error branch means that no response could be built. Then the test is marked as failed
    // and empty bytes go on to the caller.
    auto response = signing_test::ts_response(pki().tsa, request, options);
    EXPECT_TRUE(response.has_value()) << response.error();
    return response.value_or(Bytes{});
  }

  static TsResp parse_resp(ByteView der) {
    // d2i_TS_RESP moves the pointer it is given past what it read, so it gets a local copy.
    const unsigned char* p = der.data();
    TsResp out(d2i_TS_RESP(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_NE(out, nullptr);
    return out;
  }

  // The nonce is a function of signature and time, so nothing has to be remembered between this
  // request and the later check.
  static Bytes request_for(ByteView signature) {
    const auto imprint = sha256(signature);
    return tsa::request(imprint, tsa::nonce(signature, kTime));
  }

  static pades::Result<Bytes> check(ByteView response, ByteView signature) {
    const auto imprint = sha256(signature);
    return tsa::token_from_response(response, imprint, tsa::nonce(signature, kTime));
  }

  // One fixed time for requests and checks keeps the nonces the same in every run. A request made
  // with kTime + 1 serves as the one with a foreign nonce.
  static constexpr std::int64_t kTime = 1'700'000'000;
  static inline signing_test::TempDir* dir_ = nullptr;
  // Set before any test body runs, so the tests dereference them without asking. Each test should
  // leave them unchanged, since the others use the same values.
  static inline std::optional<Bytes> low_sig_, high_sig_;
};

// ---- nonce -----------------------------------------------------------------

TEST(TsaNonce, FirstEightBytesOfTheLabelledDigest) {
  const Bytes sig = bytes_of("a signature value");
  struct Case {
    std::int64_t time;
    // The time as eight big-endian bytes in two's complement: 1'700'000'000 is 0x6553F100 with
    // four zero bytes in front, and -1 is eight times FF.
    const char* be64;
  };
  const Case cases[] = {
      {0, "00 00 00 00 00 00 00 00"},
      {1'700'000'000, "00 00 00 00 65 53 F1 00"},
      {-1, "FF FF FF FF FF FF FF FF"},
      {-2'208'988'800, "FF FF FF FF 7C 55 81 80"},
      {std::numeric_limits<std::int64_t>::min(), "80 00 00 00 00 00 00 00"},
      {std::numeric_limits<std::int64_t>::max(), "7F FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    // The order is label, signature, time. Any other order or width of the time gives a different
    // digest and so a different nonce.
    const Bytes buffer = cat({bytes_of(tsa::nonce_label), sig, hex(c.be64)});
    const auto expected = sha256(buffer);
    const auto got = tsa::nonce(sig, c.time);
    EXPECT_EQ(to_hex(got), to_hex(ByteView(expected).first(8))) << c.time;
  }
}

TEST(TsaNonce, DeterministicAndBoundToSignatureAndTime) {
  // The signatures differ in their last byte and the times by one second, so the smallest change
  // in either input must already show in the nonce.
  const Bytes a = bytes_of("signature A"), b = bytes_of("signature B");
  EXPECT_EQ(tsa::nonce(a, 42), tsa::nonce(a, 42));
  EXPECT_NE(tsa::nonce(a, 42), tsa::nonce(b, 42));
  EXPECT_NE(tsa::nonce(a, 42), tsa::nonce(a, 43));
  // The label is part of the digest: the nonce is not a plain hash of signature and time.
  const Bytes plain = cat({a, hex("00 00 00 00 00 00 00 2A")});
  // The bytes hashed here are those of the real input with only the label left out; 42 is 2A in
  // the last byte.
  EXPECT_NE(to_hex(tsa::nonce(a, 42)), to_hex(ByteView(sha256(plain)).first(8)));
}

// ---- request ---------------------------------------------------------------

Digest counting_imprint() {
  Digest d{};
  // Each byte equals its index, so a dropped, repeated or swapped byte shows up in the comparison.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i);
  return d;
}
// Compared directly with the output of to_hex, so it has to keep upper-case digits and single
// spaces.
constexpr const char* kImprintHex =
    "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "
    "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F";

// Pairs the fixed-width nonce with its shortest DER INTEGER. Leading zero bytes go away, and a 00
// comes back if the first remaining byte has its top bit set: seven zeros and 80 become 02 02 00
// 80. A nonce of zero still needs one content octet.
struct RequestCase {
  const char* nonce;
  const char* integer;  // the nonce INTEGER as sent
};
const RequestCase kRequestCases[] = {
    {"01 02 03 04 05 06 07 08", "02 08 01 02 03 04 05 06 07 08"},
    {"80 00 00 00 00 00 00 01", "02 09 00 80 00 00 00 00 00 00 01"},
    {"FF FF FF FF FF FF FF FF", "02 09 00 FF FF FF FF FF FF FF FF"},
    {"00 00 00 7F 01 02 03 04", "02 05 7F 01 02 03 04"},
    {"00 00 00 00 00 00 00 80", "02 02 00 80"},
    {"00 00 00 00 00 00 00 00", "02 01 00"},
};

// The text must hold eight bytes, as std::copy has no limit of its own.
tsa::Nonce nonce_of(const char* text) {
  const Bytes b = hex(text);
  tsa::Nonce n{};
  std::copy(b.begin(), b.end(), n.begin());
  return n;
}

TEST(TsaRequest, Encoding) {
  for (const auto& c : kRequestCases) {
    const Bytes integer = hex(c.integer);
    // In order: version 1, the messageImprint up to its digest, the digest, the nonce and certReq
    // TRUE. The length 31 covers 15 bytes of algorithm, 2 of OCTET STRING header and 32 of digest,
    // 49 in all.
    const Bytes body = cat({hex("02 01 01"),
                            hex("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20"),
                            hex(kImprintHex), integer, hex("01 01 FF")});
    // The outer length can't be a constant like the others, because the nonce INTEGER takes
    // between 3 and 11 bytes.
    const Bytes expected = der::tlv(0x30, body);
    EXPECT_EQ(to_hex(tsa::request(counting_imprint(), nonce_of(c.nonce))), to_hex(expected))
        << c.nonce;
  }
}

TEST(TsaRequest, OpenSslReadsEveryField) {
  for (const auto& c : kRequestCases) {
    SCOPED_TRACE(c.nonce);
    const auto n = nonce_of(c.nonce);
    const Bytes req = tsa::request(counting_imprint(), n);
    const unsigned char* p = req.data();
    TsReq parsed(d2i_TS_REQ(nullptr, &p, static_cast<long>(req.size())));
    ASSERT_NE(parsed, nullptr);
    // The parser stops after one element, so the end pointer has to be compared to notice bytes
    // left over behind the request.
    EXPECT_EQ(p, req.data() + req.size());

    EXPECT_EQ(TS_REQ_get_version(parsed.get()), 1);
    TS_MSG_IMPRINT* imprint = TS_REQ_get_msg_imprint(parsed.get());
    const ASN1_OBJECT* alg = nullptr;
    int param_type = 0;
    const void* param = nullptr;
    X509_ALGOR_get0(&alg, &param_type, &param, TS_MSG_IMPRINT_get_algo(imprint));
    EXPECT_EQ(OBJ_obj2nid(alg), NID_sha256);
    // The algorithm carries an explicit NULL (05 00), which OpenSSL reports differently from
    // parameters that are absent.
    EXPECT_EQ(param_type, V_ASN1_NULL);
    const ASN1_OCTET_STRING* msg = TS_MSG_IMPRINT_get_msg(imprint);
    EXPECT_EQ(to_hex(ByteView(ASN1_STRING_get0_data(msg),
                              static_cast<std::size_t>(ASN1_STRING_length(msg)))),
              kImprintHex);

    Bn bn(ASN1_INTEGER_to_BN(TS_REQ_get_nonce(parsed.get()), nullptr));
    ASSERT_NE(bn, nullptr);
    // INTEGER is signed: without the 00 in front, the nonces that start with 80 or FF would be
    // read as negative numbers.
    EXPECT_FALSE(BN_is_negative(bn.get()));
    std::array<std::uint8_t, 8> back{};
    // The padding brings back the zero bytes that the INTEGER dropped. 7F01020304 has five bytes
    // and returns as 00 00 00 7F 01 02 03 04, which can be compared with the original array.
    ASSERT_EQ(BN_bn2binpad(bn.get(), back.data(), 8), 8);
    EXPECT_EQ(back, n);

    EXPECT_EQ(TS_REQ_get_cert_req(parsed.get()), 1);
    EXPECT_EQ(TS_REQ_get_policy_id(parsed.get()), nullptr);
    EXPECT_EQ(TS_REQ_get_ext_count(parsed.get()), 0);
    // DER is canonical: OpenSSL writes back exactly our bytes.
    EXPECT_EQ(to_hex(encode<TS_REQ, i2d_TS_REQ>(parsed.get())), to_hex(req));
  }
}

TEST_F(TsaTest, OpenSslTsQueryPrintsTheRequest) {
  const auto n = nonce_of("00 00 00 7F 01 02 03 04");
  const fs::path file = dir_->file("query.tsq");
  write_file(file, tsa::request(counting_imprint(), n));
  const Ran r = run("openssl ts -query -in " + file.string() + " -text");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Version: 1"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Hash Algorithm: sha256"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Policy OID: unspecified"), std::string::npos) << r.output;
  // The three leading zero bytes of the nonce are gone, as they are not part of the number.
  EXPECT_NE(r.output.find("Nonce: 0x7F01020304"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Certificate required: yes"), std::string::npos) << r.output;
  // Second row of the printed digest: offset 0x10 starts with byte 16, whose value is 0x10 in the
  // counting imprint.
  EXPECT_NE(r.output.find("0010 - 10 11 12 13"), std::string::npos) << r.output;
}

// ---- responses of a real authority -----------------------------------------

TEST_F(TsaTest, AcceptsTheTokenOfARealAuthority) {
  // Both signatures are needed to cover a nonce INTEGER with and without the leading 00.
  for (const Bytes* sig : {&*low_sig_, &*high_sig_}) {
    for (bool optional_fields : {false, true}) {
      SCOPED_TRACE(to_hex(tsa::nonce(*sig, kTime)) + (optional_fields ? " with options" : ""));
      const Bytes response = stamp(request_for(*sig), TsaOptions{.sha384 = false, .optional_fields = optional_fields, .serial = {}});
      auto token = check(response, *sig);
      ASSERT_TRUE(token.has_value()) << token.error();

      // The token is OpenSSL's PKCS7, byte for byte, and the tail of the response.
      TsResp resp = parse_resp(response);
      // Asks for plain granted, although check also accepts a status of 1, so a change in the test
      // authority's answer is noticed here.
      ASSERT_EQ(ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp.get()))),
                TS_STATUS_GRANTED);
      EXPECT_EQ(to_hex(*token), to_hex(encode<PKCS7, i2d_PKCS7>(TS_RESP_get_token(resp.get()))));
      ASSERT_LE(token->size(), response.size());
      // The token is the last element of the response, so its bytes must be the final ones, with
      // header and without re-encoding.
      EXPECT_TRUE(std::equal(token->begin(), token->end(), response.end() - std::ssize(*token)));
    }
  }
}

TEST_F(TsaTest, TstInfoFieldsAreWhatOpenSslWrote) {
  const Bytes& sig = *high_sig_;
  // Starts below 0x80, so the six bytes are the INTEGER's content as they stand, after 02 06.
  const Bytes serial = hex("0B AD CA FE 00 01");
  const Bytes response =
      stamp(request_for(sig), TsaOptions{.sha384 = false, .optional_fields = true, .serial = serial});
  // The elements are views into response, which therefore has to stay alive and unchanged while
  // parts and fields are in use.
  auto parts = der::children(der::read_exact(response, 0x30)->content);
  ASSERT_TRUE(parts && parts->size() == 2);
  auto fields = tsa::tst_info_fields((*parts)[1]);
  ASSERT_TRUE(fields.has_value()) << fields.error();

  TsResp resp = parse_resp(response);
  TS_TST_INFO* info = TS_RESP_get_tst_info(resp.get());
  ASSERT_NE(info, nullptr);
  // Later checks use fixed indexes, so the count must be right first. With the optional fields the
  // nonce is at index 7; without them it is at index 5.
  ASSERT_EQ(fields->size(), 9u);  // version .. genTime, accuracy, ordering, nonce, tsa
  EXPECT_EQ(TS_TST_INFO_get_version(info), 1);
  EXPECT_EQ(to_hex((*fields)[0].encoded), "02 01 01");
  Obj policy(OBJ_txt2obj(signing_test::kTsaPolicy, 1));
  EXPECT_EQ(OBJ_cmp(TS_TST_INFO_get_policy_id(info), policy.get()), 0);
  EXPECT_EQ(to_hex((*fields)[1].encoded),
            to_hex(encode<ASN1_OBJECT, i2d_ASN1_OBJECT>(TS_TST_INFO_get_policy_id(info))));
  EXPECT_EQ(to_hex((*fields)[2].encoded),
            to_hex(encode<TS_MSG_IMPRINT, i2d_TS_MSG_IMPRINT>(TS_TST_INFO_get_msg_imprint(info))));
  // OpenSSL reading the same field back proves only that the bytes agree; this ties them to the
  // signature that was stamped.
  EXPECT_NE(to_hex((*fields)[2].encoded).find(to_hex(sha256(sig))), std::string::npos);
  EXPECT_EQ(to_hex((*fields)[3].encoded), "02 06 0B AD CA FE 00 01");
  EXPECT_EQ(to_hex((*fields)[4].encoded),
            to_hex(encode<ASN1_GENERALIZEDTIME, i2d_ASN1_GENERALIZEDTIME>(TS_TST_INFO_get_time(info))));
  EXPECT_EQ((*fields)[4].tag, 0x18);
  EXPECT_EQ(to_hex((*fields)[5].encoded),
            to_hex(encode<TS_ACCURACY, i2d_TS_ACCURACY>(TS_TST_INFO_get_accuracy(info))));
  EXPECT_EQ(TS_TST_INFO_get_ordering(info), 1);
  EXPECT_EQ(to_hex((*fields)[6].encoded), "01 01 FF");
  EXPECT_EQ(to_hex((*fields)[7].encoded),
            to_hex(encode<ASN1_INTEGER, i2d_ASN1_INTEGER>(TS_TST_INFO_get_nonce(info))));
  // high_sig_ gives a nonce with its top bit set, so the field has nine content octets, the first
  // of them 00.
  EXPECT_EQ(to_hex((*fields)[7].encoded), to_hex(der::unsigned_integer(tsa::nonce(sig, kTime))));
  EXPECT_EQ((*fields)[8].tag, 0xA0);  // tsa [0] EXPLICIT GeneralName
  // The explicit [0] tag wraps a complete GeneralName, so the field's content is compared and not
  // its full encoding.
  EXPECT_EQ(to_hex((*fields)[8].content),
            to_hex(encode<GENERAL_NAME, i2d_GENERAL_NAME>(TS_TST_INFO_get_tsa(info))));
}

// `openssl ts -reply` as the authority, `openssl ts -verify` as the relying party.
TEST_F(TsaTest, OpenSslTsReplyAndVerify) {
  const fs::path& dir = dir_->path();
  const fs::path config = signing_test::write_ts_config(dir, "29",
                                                        "default_policy = 1.3.6.1.4.1.55555.2\n"
                                                        "digests = sha256, sha384\n"
                                                        "accuracy = secs:1, millisecs:500\n"
                                                        "ordering = yes\n"
                                                        "tsa_name = yes\n");
  const Bytes& sig = *low_sig_;
  // openssl ts -verify hashes the file given as -data itself, so this must be the raw signature
  // and not its digest.
  write_file(dir / "sig.bin", sig);
  write_file(dir / "req.tsq", request_for(sig));

  const Ran reply = run("openssl ts -reply -config " + config.string() +
                        " -queryfile " + (dir / "req.tsq").string() + " -out " +
                        (dir / "resp.tsr").string());
  ASSERT_EQ(reply.status, 0) << reply.output;
  const Bytes response = read_file(dir / "resp.tsr");
  auto token = check(response, sig);
  ASSERT_TRUE(token.has_value()) << token.error();
  auto fields = tsa::tst_info_fields(*der::read_exact(*token, 0x30));
  ASSERT_TRUE(fields.has_value());
  // openssl ts -reply stamps with the number after the one in its serial file.
  EXPECT_EQ(to_hex((*fields)[3].encoded), "02 01 2A");
  // The bare token goes to a file of its own because -token_in expects a token without the
  // response around it.
  write_file(dir / "token.der", *token);

  const std::string ca = " -CAfile " + (dir / "ca.pem").string();
  const Ran verify = run("openssl ts -verify -token_in -in " + (dir / "token.der").string() +
                         " -data " + (dir / "sig.bin").string() + ca);
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_NE(verify.output.find("Verification: OK"), std::string::npos) << verify.output;

  // Here openssl gets the whole response and compares it with the request, which brings in the
  // nonce that the check against the data file leaves out.
  const Ran against_request = run("openssl ts -verify -in " + (dir / "resp.tsr").string() +
                                  " -queryfile " + (dir / "req.tsq").string() + ca);
  EXPECT_EQ(against_request.status, 0) << against_request.output;

  // The same token does not verify for other bytes.
  write_file(dir / "other.bin", *high_sig_);
  // Shows that the success above depends on the data and not just on a valid chain to the CA.
  const Ran other = run("openssl ts -verify -token_in -in " + (dir / "token.der").string() +
                        " -data " + (dir / "other.bin").string() + ca);
  EXPECT_NE(other.status, 0) << other.output;
}

// ---- the error table -------------------------------------------------------

struct ErrorCase {
  const char* name;
  // Built only when its case runs, after the trace with the name is set, so a failed expectation
  // inside edit or stamp is reported with the right case.
  std::function<Bytes()> response;
  const char* text;  // empty: accepted
};

Bytes sha1_oid() { return der::oid({1, 3, 14, 3, 2, 26}); }
Bytes sha256_oid() { return der::oid({2, 16, 840, 1, 101, 3, 4, 2, 1}); }
// A well-formed OID with the wrong value. Put where another OID belongs it fails the comparison of
// values; put where a SEQUENCE belongs it fails on the tag.
Bytes id_data() { return der::oid({1, 2, 840, 113549, 1, 7, 1}); }

// The cases follow the order in which the response is read, from the envelope to the nonce, and
// those that must be accepted come last. A case should leave everything before its fault intact,
// or it gets the message of an earlier check.
TEST_F(TsaTest, ResponseErrorsInCheckOrder) {
  const Bytes& sig = *low_sig_;
  const Bytes good = stamp(request_for(sig));
  const Bytes req = request_for(sig);
  // The parts are views into req, so req must outlive them and the lambdas that use them. They are
  // version, imprint, nonce and certReq, at indexes 0 to 3.
  const auto req_parts = *der::children(der::read_exact(req, 0x30)->content);
  // Rebuilds the request with elements added where a policy OID belongs, after the imprint, and
  // with or without the nonce.
  auto req_with = [&](std::initializer_list<Bytes> between_imprint_and_nonce, bool with_nonce) {
    Bytes content = cat({req_parts[0].encoded, req_parts[1].encoded});
    for (const auto& b : between_imprint_and_nonce) content = cat({content, b});
    if (with_nonce) content = cat({content, req_parts[2].encoded});
    return der::tlv(0x30, cat({content, req_parts[3].encoded}));
  };
  const Bytes nonce_integer = der::unsigned_integer(tsa::nonce(sig, kTime));
  // The cases that add a leading zero or reuse the nonce as a serial number need an INTEGER of
  // exactly the eight nonce bytes. Nine octets, or fewer than eight, would turn them into
  // different tests.
  ASSERT_EQ(nonce_integer[1], 8);  // top bit clear: a leading zero would be superfluous

  const ErrorCase cases[] = {
      // The envelope, read like read_exact.
      {"truncated", [&] { return Bytes(good.begin(), good.end() - 1); }, "unexpected end of data"},
      {"empty input", [] { return Bytes{}; }, "unexpected end of data"},
      {"a SET", [&] { return edit(good, {}, retagged(0x31)); }, "unexpected tag"},
      {"trailing byte", [&] { return cat({good, hex("00")}); }, "trailing data"},
      {"high tag", [&] { return edit(good, {}, retagged(0x3F)); },
       "high tag numbers are not supported"},
      {"indefinite length",
       [&] {
         // The content and the closing 00 00 form a correct indefinite-length element in BER, so
         // what is refused is the form of the length alone.
         auto top = der::read_exact(good, 0x30);
         return cat({hex("30 80"), top->content, hex("00 00")});
       },
       "indefinite lengths are not allowed in DER"},
      {"five length octets",
       [&] {
         auto top = der::read_exact(good, 0x30);
         const auto n = top->content.size();
         // 85 announces five length octets, and together they spell the true length, so the
         // refusal can't come from a mismatch with the content. Two octets for n are enough as
         // long as the content stays below 65'536 bytes.
         return cat({hex("30 85 00 00 00"), Bytes{std::uint8_t(n >> 8), std::uint8_t(n)},
                     top->content});
       },
       "invalid length"},
      {"content does not split", [&] { return edit(good, kToken, replace_with(hex("02 05 01"))); },
       "unexpected end of data"},
      // PKIStatusInfo.
      {"empty response", [] { return hex("30 00"); }, "missing status"},
      {"status info not a SEQUENCE", [&] { return edit(good, {0}, replace_with(hex("02 01 00"))); },
       "missing status"},
      {"empty status info", [&] { return edit(good, {0}, keep(0)); }, "missing status"},
      {"statusString first",
       [&] { return edit(good, kStatus, replace_with(hex("0C 02 6F 6B"))); }, "missing status"},
      {"status info does not split",
       [&] { return edit(good, kStatus, followed_by(hex("04"))); }, "unexpected end of data"},
      {"rejection with a token", [&] { return edit(good, kStatus, replace_with(hex("02 01 02"))); },
       "the TSA rejected the request (status [2])"},
      {"zero with a superfluous octet",
       [&] { return edit(good, kStatus, replace_with(hex("02 02 00 00"))); },
       "the TSA rejected the request (status [0, 0])"},
      {"status 256", [&] { return edit(good, kStatus, replace_with(hex("02 02 01 00"))); },
       "the TSA rejected the request (status [1, 0])"},
      {"empty status", [&] { return edit(good, kStatus, replace_with(hex("02 00"))); },
       "the TSA rejected the request (status [])"},
      {"authority refuses an unknown policy",
       [&] { return stamp(req_with({der::oid({1, 2, 3, 4, 5})}, true)); },
       "the TSA rejected the request (status [2])"},
      {"authority refuses SHA-384", [&] {
         // The imprint is complete and correct for SHA-384, and the authority refuses it because
         // its options leave sha384 off. The same request meets an authority that accepts it
         // further down.
         return stamp(edit(req, {1}, replace_with(der::tlv(
             0x30, cat({der::tlv(0x30, cat({der::oid({2, 16, 840, 1, 101, 3, 4, 2, 2}),
                                           hex("05 00")})),
                        der::tlv(0x04, digest(EVP_sha384(), sig))})))));
       },
       "the TSA rejected the request (status [2])"},
      // TimeStampToken.
      {"no token", [&] { return edit(good, kToken, removed()); }, "missing timeStampToken"},
      {"token in an OCTET STRING",
       [&] { return edit(good, kToken, [](const der::Tlv& e) { return der::tlv(0x04, e.encoded); }); },
       "missing timeStampToken"},
      {"token does not split", [&] { return edit(good, kToken, content_plus(hex("05"))); },
       "unexpected end of data"},
      {"empty token", [&] { return edit(good, kToken, keep(0)); }, "the token is not a SignedData"},
      {"content type id-data", [&] { return edit(good, sub(kToken, {0}),
                                                 replace_with(id_data())); },
       "the token is not a SignedData"},
      {"content [1]", [&] { return edit(good, sub(kToken, {1}),
                                        retagged(0xA1)); },
       "missing SignedData"},
      {"no content", [&] { return edit(good, kToken, keep(1)); }, "missing SignedData"},
      {"two elements in [0]",
       [&] { return edit(good, kSignedData, followed_by(hex("05 00"))); }, "trailing data"},
      {"SignedData as a SET", [&] { return edit(good, kSignedData, retagged(0x31)); },
       "unexpected tag"},
      {"SignedData of two elements", [&] { return edit(good, kSignedData, keep(2)); },
       "missing encapContentInfo"},
      {"encapContentInfo not a SEQUENCE",
       [&] { return edit(good, kEncap, replace_with(id_data())); }, "missing encapContentInfo"},
      {"eContentType id-data",
       [&] { return edit(good, sub(kEncap, {0}), replace_with(id_data())); },
       "the token does not contain a TSTInfo"},
      {"empty encapContentInfo", [&] { return edit(good, kEncap, keep(0)); },
       "the token does not contain a TSTInfo"},
      {"detached TSTInfo", [&] { return edit(good, kEncap, keep(1)); }, "missing eContent"},
      {"eContent as [1]",
       [&] { return edit(good, sub(kEncap, {1}), retagged(0xA1)); },
       "missing eContent"},
      {"TSTInfo without its OCTET STRING",
       [&] { return edit(good, kOctets, [](const der::Tlv& e) { return Bytes(e.content.begin(), e.content.end()); }); },
       "unexpected tag"},
      {"TSTInfo in a UTF8String", [&] { return edit(good, kOctets, retagged(0x0C)); },
       "unexpected tag"},
      {"OCTET STRING with more after the TSTInfo",
       [&] { return edit(good, kTstInfo, followed_by(hex("05 00"))); }, "trailing data"},
      {"TSTInfo does not split",
       [&] { return edit(good, sub(kTstInfo, {5}), followed_by(hex("02"))); },
       "unexpected end of data"},
      // TSTInfo.
      {"TSTInfo of two fields", [&] { return edit(good, kTstInfo, keep(2)); },
       "missing messageImprint"},
      {"messageImprint not a SEQUENCE",
       [&] { return edit(good, sub(kTstInfo, {2}), replace_with(hex("02 01 00"))); },
       "missing messageImprint"},
      {"hashAlgorithm not a SEQUENCE",
       [&] { return edit(good, sub(kTstInfo, {2, 0}), replace_with(sha256_oid())); },
       "missing hashAlgorithm"},
      {"empty hashAlgorithm",
       [&] { return edit(good, sub(kTstInfo, {2, 0}), keep(0)); },
       "unexpected hash algorithm"},
      {"SHA-1",
       [&] { return edit(good, sub(kTstInfo, {2, 0, 0}), replace_with(sha1_oid())); },
       "unexpected hash algorithm"},
      {"SHA-256 OID in a long-form length",
       [&] {
         // The same nine OID bytes as usual, but with their length as 81 09 instead of 09. DER
         // requires the short form below 128, so an OID that is equal in value is still refused.
         return edit(good, sub(kTstInfo, {2, 0, 0}),
                     replace_with(hex("06 81 09 60 86 48 01 65 03 04 02 01")));
       },
       "unexpected hash algorithm"},
      {"stamped over SHA-384",
       [&] {
         // With sha384 on, the authority grants the request, so the status check passes and the
         // refusal has to come from comparing the hash algorithm.
         return stamp(edit(req, {1}, replace_with(der::tlv(
             0x30, cat({der::tlv(0x30, cat({der::oid({2, 16, 840, 1, 101, 3, 4, 2, 2}),
                                           hex("05 00")})),
                        der::tlv(0x04, digest(EVP_sha384(), sig))})))),
                      TsaOptions{.sha384 = true, .optional_fields = false, .serial = {}});
       },
       "unexpected hash algorithm"},
      {"no hashedMessage",
       [&] { return edit(good, sub(kTstInfo, {2}), keep(1)); },
       "missing hashedMessage"},
      {"hashedMessage as a BIT STRING",
       [&] { return edit(good, sub(kTstInfo, {2, 1}), retagged(0x03)); },
       "missing hashedMessage"},
      {"imprint one byte short",
       [&] {
         return edit(good, sub(kTstInfo, {2, 1}), [](const der::Tlv& e) {
           // The 31 bytes left are all correct, so a comparison that stopped at the shorter length
           // would accept them.
           return der::tlv(0x04, e.content.first(31));
         });
       },
       "the token is for another signature"},
      {"stamped over another signature",
       [&] {
         const Bytes other = bytes_of("another signature");
         // The nonce still belongs to sig, which leaves the imprint as the only thing wrong.
         return stamp(tsa::request(sha256(other), tsa::nonce(sig, kTime)));
       },
       "the token is for another signature"},
      {"stamped for another nonce",
       [&] { return stamp(tsa::request(sha256(sig), tsa::nonce(sig, kTime + 1))); },
       "nonce mismatch"},
      {"request without a nonce", [&] { return stamp(req_with({}, false)); }, "nonce mismatch"},
      {"no nonce, serial number equal to the nonce",
       [&] {
         const auto n = tsa::nonce(sig, kTime);
         // The serial number is now encoded exactly as the expected nonce would be. A search for
         // that INTEGER anywhere in the TSTInfo would find it, so the case holds the reader to the
         // nonce's own place.
         return stamp(req_with({}, false), TsaOptions{.sha384 = false, .optional_fields = false, .serial = Bytes(n.begin(), n.end())});
       },
       "nonce mismatch"},
      {"TSTInfo of five fields", [&] { return edit(good, kTstInfo, keep(5)); }, "nonce mismatch"},
      {"nonce with a superfluous leading zero",
       [&] {
         return edit(good, sub(kTstInfo, {5}), [](const der::Tlv& e) {
           // The number stays the same and only its encoding has a 00 too many, so the nonce has
           // to match in its bytes and not just in value.
           return der::tlv(0x02, cat({hex("00"), e.content}));
         });
       },
       "nonce mismatch"},
      {"another INTEGER ahead of the nonce",
       [&] { return edit(good, sub(kTstInfo, {4}), followed_by(hex("02 01 07"))); },
       "nonce mismatch"},
      // Accepted.
      {"as stamped", [&] { return good; }, ""},
      {"grantedWithMods", [&] { return edit(good, kStatus, replace_with(hex("02 01 01"))); }, ""},
      {"statusString after the status",
       [&] { return edit(good, kStatus, followed_by(hex("30 04 0C 02 6F 6B"))); }, ""},
      {"hashAlgorithm without parameters",
       [&] { return edit(good, sub(kTstInfo, {2, 0}), keep(1)); }, ""},
      {"nonce after accuracy, ordering and extensions",
       [&] {
         // The optional fields put accuracy and ordering ahead of the nonce and tsa at index 8
         // behind it. The appended A1 00 is an empty [1] element after tsa, so the nonce must be
         // found with optional fields on both sides.
         return edit(stamp(req, TsaOptions{.sha384 = false, .optional_fields = true, .serial = {}}), sub(kTstInfo, {8}),
                     followed_by(hex("A1 00")));
       },
       ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes response = c.response();
    auto result = check(response, sig);
    // Some accepted cases change the TSTInfo without signing it again, so acceptance here says
    // that the fields were read and matched, not that the authority's signature was verified.
    if (*c.text == '\0') {
      ASSERT_TRUE(result.has_value()) << result.error();
      auto top = der::read_exact(response, 0x30);
      auto parts = der::children(top->content);
      // The token comes back as it stands in the response, edits included, and not as a cleaned-up
      // encoding.
      EXPECT_EQ(to_hex(*result), to_hex((*parts)[1].encoded));
      continue;
    }
    ASSERT_FALSE(result.has_value());
    // Every refusal has the same kind, whether it came from the DER reader or from a later check;
    // only the text tells them apart.
    EXPECT_EQ(result.error().kind(), pades::Error::Kind::TsaResponse);
    EXPECT_EQ(result.error().text(), c.text);
  }
}

// Faults added from the last check to the first: each time the newest, earliest
// fault is the one reported.
TEST_F(TsaTest, FirstFailureIsReported) {
  const Bytes& sig = *high_sig_;
  // The optional fields put the nonce at index 7, the index that the first fault relies on.
  Bytes response = stamp(request_for(sig), TsaOptions{.sha384 = false, .optional_fields = true, .serial = {}});
  // The order of the entries matters. The last one leaves a lone 05 at the end of the outer
  // content, after which edit could no longer split the response to reach a path.
  const struct {
    std::vector<std::size_t> path;
    Edit edit;
    const char* text;
  } faults[] = {
      {sub(kTstInfo, {7}), replace_with(hex("02 01 07")), "nonce mismatch"},
      {sub(kTstInfo, {2, 1}), replace_with(der::tlv(0x04, Bytes(32, 0))),
       "the token is for another signature"},
      {sub(kTstInfo, {2, 0, 0}), replace_with(sha1_oid()),
       "unexpected hash algorithm"},
      {sub(kEncap, {0}), replace_with(id_data()),
       "the token does not contain a TSTInfo"},
      {sub(kToken, {1}), retagged(0xA1), "missing SignedData"},
      {sub(kToken, {0}), replace_with(id_data()),
       "the token is not a SignedData"},
      {kStatus, replace_with(hex("02 01 03")), "the TSA rejected the request (status [3])"},
      {{}, content_plus(hex("05")), "unexpected end of data"},
  };
  // The untouched response must pass, or the first fault could not be blamed for the first error.
  ASSERT_TRUE(check(response, sig).has_value());
  for (const auto& f : faults) {
    // The edited response replaces the old one, so the faults pile up: by the third round nonce,
    // digest and hash OID are all wrong, and the hash OID is the one reported.
    response = edit(response, f.path, f.edit);
    auto result = check(response, sig);
    ASSERT_FALSE(result.has_value()) << f.text;
    EXPECT_EQ(result.error().text(), f.text);
  }
}

// ---- the two error builders ------------------------------------------------

TEST(TsaErrors, ExpectAndMalformed) {
  const Bytes data = hex("04 01 AA");
  // The element is a view into data, so data has to stay in scope for the pointer comparison
  // below.
  const auto element = *der::read_exact(data, 0x04);

  auto got = tsa::expect(element, 0x04, "missing thing");
  ASSERT_TRUE(got.has_value());
  // Equal addresses show that expect passes the element through without copying its bytes.
  EXPECT_EQ(got->encoded.data(), data.data());
  EXPECT_EQ(got->encoded.size(), 3u);

  // An absent element and one with the wrong tag must give the same error, so that a caller can
  // pass on an optional element without testing it first.
  for (const auto& absent_or_wrong : {std::optional<der::Tlv>{}, std::optional<der::Tlv>{element}}) {
    auto e = tsa::expect(absent_or_wrong, 0x30, "missing thing");
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), pades::Error::TsaResponse("missing thing"));
  }

  std::string text = "nonce mismatch";
  const pades::Error error = tsa::malformed(text);
  // The new text also has 14 characters and can overwrite the old buffer in place, so an error
  // that held only a view would now show it.
  text.assign("overwritten!!!");  // the error owns its copy
  EXPECT_EQ(error.kind(), pades::Error::Kind::TsaResponse);
  EXPECT_EQ(error.text(), "nonce mismatch");
  // message puts a general prefix before the text, while text returns the bare reason that the
  // error table compares.
  EXPECT_EQ(error.message(), "invalid timestamp response: nonce mismatch");
}

}  // namespace
