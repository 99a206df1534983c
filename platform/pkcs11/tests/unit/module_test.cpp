// The module as programs load it (dlopen, C_GetFunctionList) against a fake token host on a
// socket in a runtime folder of the test's own.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.hpp"
#include "signature_check.hpp"
#include "testkit/crypto.hpp"
#include "testkit/env.hpp"
#include "testkit/files.hpp"
#include "testkit/pki.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using fake::Bytes;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// With the fixture's single token this reader is slot 0. Tests that add a token in kOtherReader
// find it at slot 1, because slots are numbered in the order the readers turn up.
const std::string kReader = "Virtual PCD 00 00";
const std::string kOtherReader = "Other Reader 01 00";

// The two fields are filled in steps: a null `handle` means dlopen failed, while a set `handle`
// with a null `f` means the library opened but gave no function list. Callers therefore test `f`,
// and whoever holds the struct must dlclose `handle`.
struct Loaded {
  void* handle = nullptr;
  CK_FUNCTION_LIST_PTR f = nullptr;
};

Loaded load_module() {
  Loaded l;
  // RTLD_NOW makes an unresolved symbol fail here, where dlerror can name it, and not later in the
  // middle of a call. RTLD_LOCAL keeps the module's symbols out of the test program's global
  // scope.
  l.handle = ::dlopen(PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (!l.handle) return l;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(l.handle, "C_GetFunctionList"));
  // The return code is not looked at: if the call hands out no list, `l.f` stays null, and that is
  // what the callers check.
  if (get) get(&l.f);
  return l;
}

// PKCS#11 text fields have a fixed width, are padded with blanks and carry no terminating zero, so
// the length must be passed in. A label of 18 characters in its 32-byte field loses 14 blanks; a
// serial number of 16 characters fills its 16-byte field and loses none.
std::string text(const unsigned char* p, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// DER DigestInfo of a SHA-256 digest.
Bytes digest_info_sha256(const Bytes& data) {
  // CKM_RSA_PKCS pads the bytes it is given and does not say which hash they come from, so the
  // caller has to wrap the digest. For SHA-256 that is a 19-byte prefix and the 32-byte digest, 51
  // bytes in all.
  return testkit::pki::sha256_digest_info(testkit::sha256(data));
}

using pkcs11_test::verifies;

// Each test gets its own folder, its own host with one token in slot 0, and a module that is
// loaded but not initialised. C_Initialize is left to the test, so that the state before it can be
// tested too.
class Pkcs11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("pkcs11-test");
    runtime_ = tmp_->path();
    // The environment is set before the host starts and before the module is loaded, so nothing
    // the module reads from it can point to the user's real runtime folder.
    env_.set("XDG_RUNTIME_DIR", runtime_.string());
    // Nothing may start a real host from these tests.
    env_.set("TARNVEIL_TOKEND", "/bin/false");
    host_.emplace(runtime_);
    host_->set_tokens({fake::dnie_token(kReader)});
    lib_ = load_module();
    // A fatal failure in SetUp skips the test body, but GoogleTest still runs TearDown. `f_` is
    // then still null, which is why TearDown checks both pointers.
    ASSERT_NE(lib_.f, nullptr) << ::dlerror();
    f_ = lib_.f;
  }

  // The order matters: C_Finalize needs the module's code still mapped, and the host's socket lies
  // in the folder that `tmp_` removes. The result of C_Finalize is ignored because some tests
  // never initialise the module or have already finalised it.
  void TearDown() override {
    if (f_) f_->C_Finalize(nullptr);
    if (lib_.handle) ::dlclose(lib_.handle);
    host_.reset();
    tmp_.reset();
    env_.restore();
  }

  // ASSERT_EQ returns from this helper alone, so after a failed C_Initialize the test is marked as
  // failed but its body goes on.
  void init() { ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK); }

  // The usual two calls of PKCS#11: the first, with a null buffer, yields the count, the second
  // fills the list. The last resize drops entries that vanished in between. With no slots, data()
  // may be null and the second call is just another count query, which still gives an empty
  // result.
  std::vector<CK_SLOT_ID> slots(bool present) {
    CK_ULONG n = 0;
    EXPECT_EQ(f_->C_GetSlotList(present, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> out(n);
    EXPECT_EQ(f_->C_GetSlotList(present, out.data(), &n), CKR_OK);
    out.resize(n);
    return out;
  }

  // Opens a read-only session. CKF_SERIAL_SESSION is mandatory: without it the module answers
  // CKR_SESSION_PARALLEL_NOT_SUPPORTED. A failure is recorded with EXPECT, since ASSERT cannot be
  // used in a function that returns a value, and the caller then gets handle 0.
  CK_SESSION_HANDLE open(CK_SLOT_ID slot = 0) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    return h;
  }

  // Collects the handles of all objects that match; an empty template matches every object the
  // session may see. Private keys are among them only after a login.
  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tmpl = {}) {
    EXPECT_EQ(f_->C_FindObjectsInit(s, tmpl.data(), tmpl.size()), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> out;
    // Room for just two handles forces the search to continue over several calls. Six objects
    // arrive as 2, 2, 2 and then 0, and the 0 ends the loop.
    CK_OBJECT_HANDLE h[2];
    CK_ULONG n = 0;
    do {
      EXPECT_EQ(f_->C_FindObjects(s, h, 2, &n), CKR_OK);
      out.insert(out.end(), h, h + n);
    } while (n > 0);
    // A session holds one search at a time. Without this call the next C_FindObjectsInit on the
    // session would get CKR_OPERATION_ACTIVE.
    EXPECT_EQ(f_->C_FindObjectsFinal(s), CKR_OK);
    return out;
  }

  // Asks for the length with a null buffer, then for the value. nullopt means the module refused
  // one of the calls, whereas an attribute that exists but is empty gives empty Bytes; compared
  // with expected bytes, nullopt is never equal.
  std::optional<Bytes> attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (f_->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return std::nullopt;
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    if (f_->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return std::nullopt;
    return v;
  }

  // Numbers travel as the raw bytes of a CK_ULONG in the machine's own order, hence the memcpy. An
  // attribute that is absent or has another size reads as 0.
  CK_ULONG ulong_attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    auto v = attr(s, o, type);
    CK_ULONG out = 0;
    if (v && v->size() == sizeof out) std::memcpy(&out, v->data(), sizeof out);
    return out;
  }

  // True needs exactly one byte equal to CK_TRUE; an attribute that is absent reads as false.
  bool bool_attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    auto v = attr(s, o, type);
    return v && v->size() == 1 && (*v)[0] == CK_TRUE;
  }

  // The object of a class whose label is `label`.
  CK_OBJECT_HANDLE object(CK_SESSION_HANDLE s, CK_OBJECT_CLASS klass, const std::string& label) {
    // A certificate and its two keys share one label, so the class is needed to tell them apart.
    // The template points into `klass` and `label`, which outlive the search. The label's length
    // leaves out the terminating zero, since PKCS#11 compares exact lengths.
    std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &klass, sizeof klass},
                                      {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    auto found = find(s, tmpl);
    // No match and several matches both fail the test. The search itself works without a login,
    // but a private key is then not found and the result is CK_INVALID_HANDLE.
    EXPECT_EQ(found.size(), 1u) << label;
    return found.empty() ? CK_INVALID_HANDLE : found[0];
  }

  // Runs a whole signature: C_SignInit, a length query, then the signing call. It uses no test
  // assertions and returns the first error code, so it can serve where an error is expected, on
  // other threads and in a forked child.
  CK_RV sign_with(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mech, const Bytes& data,
                  Bytes& signature) {
    CK_MECHANISM m{mech, nullptr, 0};
    if (CK_RV r = f_->C_SignInit(s, &m, key); r != CKR_OK) return r;
    CK_ULONG n = 0;
    // The null buffer asks for the length alone. The operation stays active, so the next C_Sign
    // needs no new C_SignInit.
    if (CK_RV r = f_->C_Sign(s, const_cast<CK_BYTE_PTR>(data.data()), data.size(), nullptr, &n); r != CKR_OK) {
      return r;
    }
    signature.resize(n);
    CK_RV r = f_->C_Sign(s, const_cast<CK_BYTE_PTR>(data.data()), data.size(), signature.data(), &n);
    // On success the buffer is cut to the length reported; on failure it is emptied, so a caller
    // cannot verify leftover bytes by mistake.
    signature.resize(r == CKR_OK ? n : 0);
    return r;
  }

  // The folder and the host are optional so that they can be ended at a chosen moment: TearDown
  // destroys them in its own order, and one test drops the host halfway through.
  std::optional<testkit::TempDir> tmp_;
  testkit::ScopedEnv env_;
  fs::path runtime_;
  std::optional<fake::Host> host_;
  Loaded lib_;
  // A copy of `lib_.f` for short calls. Both must be cleared when a test unloads the library
  // itself, or TearDown would call into unmapped code.
  CK_FUNCTION_LIST_PTR f_ = nullptr;
};

TEST_F(Pkcs11Test, SlotPerReaderWithTheHoldersTokenAndProtectedPath) {
  init();
  // The tokens change after C_Initialize, so the slot list has to come from asking the host again.
  // The second token's id also supplies its serial number: the part after "dnie-" is what
  // C_GetTokenInfo must return below.
  host_->set_tokens({fake::dnie_token(kReader), fake::dnie_token(kOtherReader, "dnie-fedcba9876543210")});
  ASSERT_THAT(slots(true), ElementsAre(0u, 1u));

  CK_SLOT_INFO si{};
  ASSERT_EQ(f_->C_GetSlotInfo(1, &si), CKR_OK);
  EXPECT_EQ(text(si.slotDescription, sizeof si.slotDescription), kOtherReader);
  EXPECT_TRUE(si.flags & CKF_TOKEN_PRESENT);
  EXPECT_TRUE(si.flags & CKF_REMOVABLE_DEVICE);

  CK_TOKEN_INFO ti{};
  ASSERT_EQ(f_->C_GetTokenInfo(1, &ti), CKR_OK);
  EXPECT_EQ(text(ti.label, sizeof ti.label), "ANA PRUEBA VIRTUAL");
  EXPECT_EQ(text(ti.serialNumber, sizeof ti.serialNumber), "fedcba9876543210");
  // The mask picks three flags and leaves the others open. CKF_PROTECTED_AUTHENTICATION_PATH is
  // the one that tells programs to log in without passing a PIN, because the PIN is entered
  // elsewhere.
  EXPECT_EQ(ti.flags & (CKF_LOGIN_REQUIRED | CKF_PROTECTED_AUTHENTICATION_PATH | CKF_TOKEN_INITIALIZED),
            CKF_LOGIN_REQUIRED | CKF_PROTECTED_AUTHENTICATION_PATH | CKF_TOKEN_INITIALIZED);
  EXPECT_EQ(ti.ulMinPinLen, 8u);
  EXPECT_EQ(ti.ulMaxPinLen, 16u);

  // The card leaves the first reader: its slot stays, without a token.
  host_->set_tokens({fake::dnie_token(kOtherReader, "dnie-fedcba9876543210")});
  // The remaining token keeps slot 1 and does not move up to 0. A program that remembers a slot id
  // would otherwise end up at another reader.
  EXPECT_THAT(slots(true), ElementsAre(1u));
  EXPECT_THAT(slots(false), ElementsAre(0u, 1u));
  ASSERT_EQ(f_->C_GetSlotInfo(0, &si), CKR_OK);
  EXPECT_FALSE(si.flags & CKF_TOKEN_PRESENT);
  EXPECT_EQ(f_->C_GetTokenInfo(0, &ti), CKR_TOKEN_NOT_PRESENT);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
  // Slot 2 was never handed out, so it is invalid, unlike slot 0, which exists and is merely
  // empty.
  EXPECT_EQ(f_->C_GetSlotInfo(2, &si), CKR_SLOT_ID_INVALID);

  // Short slot lists: the length comes back with CKR_BUFFER_TOO_SMALL.
  CK_SLOT_ID one[1];
  // `n` goes in as the room in the buffer, 1, and comes back as the room needed, 2.
  CK_ULONG n = 1;
  EXPECT_EQ(f_->C_GetSlotList(CK_FALSE, one, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 2u);
}

TEST_F(Pkcs11Test, ObjectsCarryTheCertificatesAttributes) {
  init();
  const auto s = open();
  // Before login only the public objects show.
  CK_OBJECT_CLASS priv_class = CKO_PRIVATE_KEY;
  // Hidden objects are no error: the search succeeds and finds nothing.
  EXPECT_TRUE(find(s, {{CKA_CLASS, &priv_class, sizeof priv_class}}).empty());
  // Two certificates and two public keys make 4; the login adds the two private keys for 6.
  EXPECT_EQ(find(s).size(), 4u);
  ASSERT_EQ(f_->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
  EXPECT_EQ(find(s).size(), 6u);

  const auto& holder = fake::holder();
  // The last field is the expected CKA_ALWAYS_AUTHENTICATE, which tells programs that the key
  // wants the PIN at each signature. It is set for the signing key alone.
  const std::vector<std::tuple<std::string, Bytes, bool>> keys = {
      {"DNIe authentication", holder.auth_der, false}, {"DNIe signing", holder.sign_der, true}};
  for (const auto& [label, der, always] : keys) {
    SCOPED_TRACE(label);
    const auto cert = object(s, CKO_CERTIFICATE, label);
    const auto priv = object(s, CKO_PRIVATE_KEY, label);
    const auto pub = object(s, CKO_PUBLIC_KEY, label);

    // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a copy.
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    ASSERT_TRUE(x);
    // With a null output pointer OpenSSL allocates the buffer itself, and the caller must release
    // it with OPENSSL_free. The bytes are copied out first.
    auto der_of_name = [](const X509_NAME* n) {
      unsigned char* out = nullptr;
      const int len = i2d_X509_NAME(n, &out);
      Bytes b(out, out + len);
      OPENSSL_free(out);
      return b;
    };
    unsigned char* serial = nullptr;
    // CKA_SERIAL_NUMBER holds the whole DER INTEGER with its tag and length, not the bare number,
    // so the expected value is encoded the same way.
    const int serial_len = i2d_ASN1_INTEGER(X509_get0_serialNumber(x.get()), &serial);
    const Bytes serial_der(serial, serial + serial_len);
    OPENSSL_free(serial);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // The parameter is returned in a new BIGNUM because `n` is null on entry. That makes it the
    // test's own, to be freed with BN_free below.
    ASSERT_TRUE(EVP_PKEY_get_bn_param(X509_get0_pubkey(x.get()), "n", &n));
    ASSERT_TRUE(EVP_PKEY_get_bn_param(X509_get0_pubkey(x.get()), "e", &e));
    // BN_num_bytes and BN_bn2bin give big-endian bytes without leading zeros, the form PKCS#11
    // uses for big integers. A 2048-bit modulus takes 256 bytes, and an exponent of 65537 would
    // take 3.
    Bytes modulus(static_cast<std::size_t>(BN_num_bytes(n))), exponent(static_cast<std::size_t>(BN_num_bytes(e)));
    BN_bn2bin(n, modulus.data());
    BN_bn2bin(e, exponent.data());
    BN_free(n);
    BN_free(e);

    EXPECT_EQ(ulong_attr(s, cert, CKA_CERTIFICATE_TYPE), CKC_X_509);
    EXPECT_EQ(attr(s, cert, CKA_VALUE), der);
    EXPECT_EQ(attr(s, cert, CKA_SUBJECT), der_of_name(X509_get_subject_name(x.get())));
    EXPECT_EQ(attr(s, cert, CKA_ISSUER), der_of_name(X509_get_issuer_name(x.get())));
    EXPECT_EQ(attr(s, cert, CKA_SERIAL_NUMBER), serial_der);
    EXPECT_FALSE(bool_attr(s, cert, CKA_PRIVATE));

    // Programs pair a certificate with its keys by CKA_ID, so all three objects must carry the
    // same one. It must not be empty, or the comparison would hold without linking anything.
    const auto id = attr(s, cert, CKA_ID);
    ASSERT_TRUE(id && !id->empty());
    EXPECT_EQ(attr(s, priv, CKA_ID), id);
    EXPECT_EQ(attr(s, pub, CKA_ID), id);

    EXPECT_EQ(ulong_attr(s, priv, CKA_KEY_TYPE), CKK_RSA);
    EXPECT_TRUE(bool_attr(s, priv, CKA_SIGN));
    EXPECT_FALSE(bool_attr(s, priv, CKA_DECRYPT));
    EXPECT_TRUE(bool_attr(s, priv, CKA_PRIVATE));
    EXPECT_TRUE(bool_attr(s, priv, CKA_SENSITIVE));
    EXPECT_FALSE(bool_attr(s, priv, CKA_EXTRACTABLE));
    EXPECT_EQ(bool_attr(s, priv, CKA_ALWAYS_AUTHENTICATE), always);
    EXPECT_EQ(attr(s, priv, CKA_MODULUS), modulus);
    EXPECT_EQ(attr(s, priv, CKA_PUBLIC_EXPONENT), exponent);
    EXPECT_EQ(ulong_attr(s, pub, CKA_KEY_TYPE), CKK_RSA);
    EXPECT_EQ(attr(s, pub, CKA_MODULUS), modulus);
    EXPECT_EQ(attr(s, pub, CKA_PUBLIC_EXPONENT), exponent);
    EXPECT_EQ(ulong_attr(s, pub, CKA_MODULUS_BITS), 2048u);

    // Several attributes at once: the secret ones, unknown ones and short buffers are each
    // marked, the rest filled.
    CK_BYTE small[4];
    // Starts as CK_FALSE, so that finding CK_TRUE afterwards shows the module wrote it although
    // the entry before it had failed.
    CK_BBOOL sign_flag = CK_FALSE;
    CK_BYTE exp_buf[8];
    CK_ATTRIBUTE many[] = {{CKA_PRIVATE_EXPONENT, nullptr, 0},
                           {CKA_SIGN, &sign_flag, sizeof sign_flag},
                           {CKA_MODULUS, small, sizeof small},
                           {CKA_PUBLIC_EXPONENT, exp_buf, sizeof exp_buf},
                           {0x8000FFFFul, nullptr, 0}};
    const CK_RV rv = f_->C_GetAttributeValue(s, priv, many, 5);
    // Three of the five entries fail, each for a reason of its own. PKCS#11 does not say which of
    // the codes wins, so any of the three is accepted.
    EXPECT_TRUE(rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_BUFFER_TOO_SMALL || rv == CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(many[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(sign_flag, CK_TRUE);
    // The modulus needs 256 bytes and the buffer has 4: the entry is marked unavailable and does
    // not report the length needed.
    EXPECT_EQ(many[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // This entry comes after two that failed, so it shows that the module goes on through the
    // template and does not stop at the first error.
    EXPECT_EQ(Bytes(exp_buf, exp_buf + many[3].ulValueLen), exponent);
    EXPECT_EQ(many[4].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  }
}

TEST_F(Pkcs11Test, OffersTheFourRsaMechanismsOnly) {
  init();
  CK_ULONG n = 0;
  ASSERT_EQ(f_->C_GetMechanismList(0, nullptr, &n), CKR_OK);
  std::vector<CK_MECHANISM_TYPE> list(n);
  ASSERT_EQ(f_->C_GetMechanismList(0, list.data(), &n), CKR_OK);
  // The order of the list is left open; a missing or an additional mechanism fails.
  EXPECT_THAT(list, UnorderedElementsAre(CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS));
  CK_MECHANISM_INFO info{};
  ASSERT_EQ(f_->C_GetMechanismInfo(0, CKM_SHA256_RSA_PKCS, &info), CKR_OK);
  // Of the three uses in the mask only signing may be set.
  EXPECT_EQ(info.flags & (CKF_SIGN | CKF_DECRYPT | CKF_VERIFY), CKF_SIGN);
  EXPECT_EQ(info.ulMinKeySize, 2048u);
  EXPECT_EQ(info.ulMaxKeySize, 2048u);
  EXPECT_EQ(f_->C_GetMechanismInfo(0, CKM_SHA1_RSA_PKCS, &info), CKR_MECHANISM_INVALID);

  const auto s = open();
  ASSERT_EQ(f_->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
  const auto key = object(s, CKO_PRIVATE_KEY, "DNIe authentication");
  // Each key allows what the token offers.
  const auto allowed = attr(s, key, CKA_ALLOWED_MECHANISMS);
  // CKA_ALLOWED_MECHANISMS is a packed array of CK_MECHANISM_TYPE, so its size must be a multiple
  // of one element. Four mechanisms of 8 bytes each make 32 bytes.
  ASSERT_TRUE(allowed && allowed->size() % sizeof(CK_MECHANISM_TYPE) == 0);
  std::vector<CK_MECHANISM_TYPE> allowed_list(allowed->size() / sizeof(CK_MECHANISM_TYPE));
  std::memcpy(allowed_list.data(), allowed->data(), allowed->size());
  EXPECT_THAT(allowed_list, UnorderedElementsAreArray(list));
  // The refusal must come from C_SignInit itself and leave no operation behind; otherwise the
  // second round would see CKR_OPERATION_ACTIVE in place of CKR_MECHANISM_INVALID.
  for (CK_MECHANISM_TYPE other : {CKM_SHA1_RSA_PKCS, CKM_RSA_PKCS_PSS, CKM_RSA_X_509, CKM_SHA256}) {
    CK_MECHANISM m{other, nullptr, 0};
    EXPECT_EQ(f_->C_SignInit(s, &m, key), CKR_MECHANISM_INVALID) << other;
  }
  EXPECT_TRUE(host_->signs().empty());
}

TEST_F(Pkcs11Test, SignsWithEveryMechanismAndKeyAndOpenSslAgrees) {
  init();
  const auto s = open();
  ASSERT_EQ(f_->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
  const Bytes message = {'h', 'e', 'l', 'l', 'o', ' ', 'd', 'n', 'i', 'e'};
  // A null `md` marks the raw mechanism, where the caller supplies the DigestInfo. Otherwise the
  // module hashes the message with `md`, and `algorithm` is the string the host must receive.
  struct Case {
    CK_MECHANISM_TYPE mech;
    const EVP_MD* md;
    std::string_view algorithm;
  };
  const Case cases[] = {{CKM_RSA_PKCS, nullptr, "algid:sign:RSA:digest-PKCS1v15"},
                        {CKM_SHA256_RSA_PKCS, EVP_sha256(), "algid:sign:RSA:digest-PKCS1v15:SHA256"},
                        {CKM_SHA384_RSA_PKCS, EVP_sha384(), "algid:sign:RSA:digest-PKCS1v15:SHA384"},
                        {CKM_SHA512_RSA_PKCS, EVP_sha512(), "algid:sign:RSA:digest-PKCS1v15:SHA512"}};
  const auto& holder = fake::holder();
  for (const auto& [label, der] : {std::pair{"DNIe authentication", holder.auth_der},
                                   std::pair{"DNIe signing", holder.sign_der}}) {
    const auto key = object(s, CKO_PRIVATE_KEY, label);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(label) + " " + std::string(c.algorithm));
      const Bytes input = c.md ? message : digest_info_sha256(message);
      Bytes signature;
      ASSERT_EQ(sign_with(s, key, c.mech, input, signature), CKR_OK);
      // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
      EXPECT_EQ(signature.size(), 256u);
      EXPECT_TRUE(verifies(der, c.md, input, signature));
      // The host got the bare digest for the hash route, the DigestInfo for the raw one.
      const auto last = host_->signs().back();
      EXPECT_EQ(last.algorithm, c.algorithm);
      // On the hash route the module does the hashing, and the message itself does not go to the
      // host. It receives 32, 48 or 64 bytes, depending on the hash.
      EXPECT_EQ(last.data, c.md ? testkit::digest(c.md, message) : input);
    }
  }

  // In parts, with the hash route.
  const auto key = object(s, CKO_PRIVATE_KEY, "DNIe authentication");
  CK_MECHANISM m{CKM_SHA384_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(f_->C_SignInit(s, &m, key), CKR_OK);
  // The ten bytes are passed as 5 and 5. The signature is then verified over the whole message, so
  // the split must leave no trace in the digest.
  ASSERT_EQ(f_->C_SignUpdate(s, const_cast<CK_BYTE_PTR>(message.data()), 5), CKR_OK);
  ASSERT_EQ(f_->C_SignUpdate(s, const_cast<CK_BYTE_PTR>(message.data() + 5), message.size() - 5), CKR_OK);
  Bytes signature(256);
  CK_ULONG n = signature.size();
  ASSERT_EQ(f_->C_SignFinal(s, signature.data(), &n), CKR_OK);
  EXPECT_TRUE(verifies(holder.auth_der, EVP_sha384(), message, signature));
}

TEST_F(Pkcs11Test, LengthQueryAndShortBufferKeepTheOperation) {
  init();
  const auto s = open();
  ASSERT_EQ(f_->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
  const auto key = object(s, CKO_PRIVATE_KEY, "DNIe signing");
  const Bytes di = digest_info_sha256({'x'});
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(f_->C_SignInit(s, &m, key), CKR_OK);
  CK_ULONG n = 0;
  // A null buffer is a length query, answered from the size of the key.
  ASSERT_EQ(f_->C_Sign(s, const_cast<CK_BYTE_PTR>(di.data()), di.size(), nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 256u);
  Bytes small(100);
  n = small.size();
  // 100 bytes are too few for 256. The call rewrites `n` to the size needed, which then sizes the
  // real buffer, and it must leave the operation active, because no new C_SignInit follows.
  ASSERT_EQ(f_->C_Sign(s, const_cast<CK_BYTE_PTR>(di.data()), di.size(), small.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 256u);
  // Neither went to the host: no signature and no PIN dialog were spent on them.
  EXPECT_TRUE(host_->signs().empty());
  Bytes signature(n);
  ASSERT_EQ(f_->C_Sign(s, const_cast<CK_BYTE_PTR>(di.data()), di.size(), signature.data(), &n), CKR_OK);
  EXPECT_TRUE(verifies(fake::holder().sign_der, nullptr, di, signature));
  EXPECT_EQ(host_->signs().size(), 1u);
  // The operation ended with the signature.
  EXPECT_EQ(f_->C_Sign(s, const_cast<CK_BYTE_PTR>(di.data()), di.size(), signature.data(), &n),
            CKR_OPERATION_NOT_INITIALIZED);
  // A DigestInfo too long for the key is refused before it reaches the host.
  ASSERT_EQ(f_->C_SignInit(s, &m, key), CKR_OK);
  // PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte key has room for 245 at most, and
  // 250 is over that. The output buffer is large enough, so the length of the data is the one
  // thing wrong.
  Bytes too_long(250, 0x30);
  n = signature.size();
  EXPECT_EQ(f_->C_Sign(s, too_long.data(), too_long.size(), signature.data(), &n), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(host_->signs().size(), 1u);
}

TEST_F(Pkcs11Test, LoginTakesNoPinAndTheHostAsksAsEachKeyRequires) {
  init();
  const auto s = open();
  CK_UTF8CHAR pin[] = "VIRTUAL-PIN-42";
  // The PIN is entered in the host's dialog, so a PIN handed in by the program is refused, not
  // ignored. `sizeof pin - 1` leaves out the terminating zero.
  EXPECT_EQ(f_->C_Login(s, CKU_USER, pin, sizeof pin - 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f_->C_Login(s, CKU_SO, nullptr, 0), CKR_USER_TYPE_INVALID);
  // A context-specific login belongs to an operation that has begun. Without a C_SignInit before
  // it there is nothing to authorise.
  EXPECT_EQ(f_->C_Login(s, CKU_CONTEXT_SPECIFIC, nullptr, 0), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(f_->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
  EXPECT_EQ(f_->C_Login(s, CKU_USER, nullptr, 0), CKR_USER_ALREADY_LOGGED_IN);
  CK_SESSION_INFO si{};
  ASSERT_EQ(f_->C_GetSessionInfo(s, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RO_USER_FUNCTIONS);

  const auto auth = object(s, CKO_PRIVATE_KEY, "DNIe authentication");
  const auto signing = object(s, CKO_PRIVATE_KEY, "DNIe signing");
  const Bytes di = digest_info_sha256({'a'});
  Bytes sig;
  // The authentication key asks once for the login; the signing key at every signature,
  // with or without a context-specific login first.
  ASSERT_EQ(sign_with(s, auth, CKM_RSA_PKCS, di, sig), CKR_OK);
  ASSERT_EQ(sign_with(s, auth, CKM_RSA_PKCS, di, sig), CKR_OK);
  ASSERT_EQ(sign_with(s, signing, CKM_RSA_PKCS, di, sig), CKR_OK);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  // Here the steps are written out because the context-specific login has to come between
  // C_SignInit and C_Sign. A wrong login attempt in that place must not end the operation.
  ASSERT_EQ(f_->C_SignInit(s, &m, signing), CKR_OK);
  EXPECT_EQ(f_->C_Login(s, CKU_CONTEXT_SPECIFIC, pin, sizeof pin - 1), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(f_->C_Login(s, CKU_CONTEXT_SPECIFIC, nullptr, 0), CKR_OK);
  sig.resize(256);
  CK_ULONG n = sig.size();
  ASSERT_EQ(f_->C_Sign(s, const_cast<CK_BYTE_PTR>(di.data()), di.size(), sig.data(), &n), CKR_OK);
  auto signs = host_->signs();
  ASSERT_EQ(signs.size(), 4u);
  // The four entries are two signatures with the authentication key, then two with the signing
  // key. Only the second may do without a dialog, and the context-specific login adds no entry of
  // its own.
  EXPECT_TRUE(signs[0].dialog);
  EXPECT_FALSE(signs[1].dialog);
  EXPECT_TRUE(signs[2].dialog);
  EXPECT_TRUE(signs[3].dialog);
  // One PIN owner for the whole login: every request came over one connection.
  EXPECT_EQ(signs[0].connection, signs[3].connection);

  // Logging out forgets the PIN: the next login's first signature asks again, and the keys
  // are out of reach meanwhile.
  ASSERT_EQ(f_->C_Logout(s), CKR_OK);
  EXPECT_EQ(f_->C_Logout(s), CKR_USER_NOT_LOGGED_IN);
  // The same missing login shows up in two ways: signing answers that the user is not logged in,
  // while reading an attribute treats the private key's handle as if it did not exist.
  EXPECT_EQ(f_->C_SignInit(s, &m, auth), CKR_USER_NOT_LOGGED_IN);
  CK_BYTE buf[8];
  CK_ATTRIBUTE a{CKA_MODULUS, buf, sizeof buf};
  EXPECT_EQ(f_->C_GetAttributeValue(s, auth, &a, 1), CKR_OBJECT_HANDLE_INVALID);
  ASSERT_EQ(f_->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
  ASSERT_EQ(sign_with(s, auth, CKM_RSA_PKCS, di, sig), CKR_OK);
  signs = host_->signs();
  EXPECT_TRUE(signs.back().dialog);
  // A new connection shows that the old one, and the PIN kept with it, was not used again.
  EXPECT_NE(signs.back().connection, signs[0].connection);
}

TEST_F(Pkcs11Test, ClosingTheTokensLastSessionLogsOutAndForgetsThePin) {
  init();
  const Bytes di = digest_info_sha256({'c'});
  // Login state and PIN owner of the token: kept while a session is open, gone with the last.
  for (const bool close_all : {false, true}) {
    SCOPED_TRACE(close_all ? "C_CloseAllSessions" : "C_CloseSession");
    const auto first = open();
    // The second session never logs in itself. Login belongs to the token and holds for all its
    // sessions, which the check of `second` relies on.
    const auto second = open();
    ASSERT_EQ(f_->C_Login(first, CKU_USER, nullptr, 0), CKR_OK);
    Bytes sig;
    ASSERT_EQ(sign_with(first, object(first, CKO_PRIVATE_KEY, "DNIe authentication"), CKM_RSA_PKCS, di, sig),
              CKR_OK);
    const auto before = host_->signs().back();
    EXPECT_TRUE(before.dialog);

    CK_SESSION_INFO si{};
    if (close_all) {
      ASSERT_EQ(f_->C_CloseAllSessions(0), CKR_OK);
      EXPECT_EQ(f_->C_GetSessionInfo(second, &si), CKR_SESSION_HANDLE_INVALID);
    } else {
      // The session that logged in is closed first. The other one must stay logged in, since the
      // state ends with the last session and not with the one that called C_Login.
      ASSERT_EQ(f_->C_CloseSession(first), CKR_OK);
      ASSERT_EQ(f_->C_GetSessionInfo(second, &si), CKR_OK);
      EXPECT_EQ(si.state, CKS_RO_USER_FUNCTIONS);
      ASSERT_EQ(f_->C_CloseSession(second), CKR_OK);
    }

    const auto again = open();
    ASSERT_EQ(f_->C_GetSessionInfo(again, &si), CKR_OK);
    EXPECT_EQ(si.state, CKS_RO_PUBLIC_SESSION);
    ASSERT_EQ(f_->C_Login(again, CKU_USER, nullptr, 0), CKR_OK);
    ASSERT_EQ(sign_with(again, object(again, CKO_PRIVATE_KEY, "DNIe authentication"), CKM_RSA_PKCS, di, sig),
              CKR_OK);
    const auto after = host_->signs().back();
    EXPECT_TRUE(after.dialog);
    EXPECT_NE(after.connection, before.connection);
    // Leaves no session open, so the next round starts logged out. Otherwise its C_Login would get
    // CKR_USER_ALREADY_LOGGED_IN.
    ASSERT_EQ(f_->C_CloseSession(again), CKR_OK);
  }
}

TEST_F(Pkcs11Test, HostErrorsBecomePkcs11Codes) {
  init();
  const auto s = open();
  ASSERT_EQ(f_->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
  const auto key = object(s, CKO_PRIVATE_KEY, "DNIe authentication");
  const Bytes di = digest_info_sha256({'e'});
  // Pairs the host's error code with the code the program must see. Two of them, -2 and -3, share
  // CKR_DEVICE_ERROR.
  const std::vector<std::pair<std::int32_t, CK_RV>> table = {
      {-4, CKR_FUNCTION_CANCELED}, {-5, CKR_PIN_INCORRECT},  {-9, CKR_USER_NOT_LOGGED_IN},
      {-2, CKR_DEVICE_ERROR},      {-8, CKR_DATA_INVALID},   {-6, CKR_KEY_HANDLE_INVALID},
      {-3, CKR_DEVICE_ERROR},      {-1, CKR_FUNCTION_FAILED}};
  for (const auto& [code, rv] : table) {
    // Each round calls C_SignInit again on the same session, so a failed signature must also end
    // its operation. If it did not, the next round would return CKR_OPERATION_ACTIVE.
    host_->fail_next_signs({code});
    Bytes sig;
    EXPECT_EQ(sign_with(s, key, CKM_RSA_PKCS, di, sig), rv) << code;
  }
  // The session survives all of them.
  Bytes sig;
  EXPECT_EQ(sign_with(s, key, CKM_RSA_PKCS, di, sig), CKR_OK);

  // The card leaves during the session: the signature says so, and so does every later call
  // on the session until it is closed.
  host_->set_tokens({});
  EXPECT_EQ(sign_with(s, key, CKM_RSA_PKCS, di, sig), CKR_DEVICE_REMOVED);
  CK_SESSION_INFO si{};
  EXPECT_EQ(f_->C_GetSessionInfo(s, &si), CKR_DEVICE_REMOVED);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(f_->C_SignInit(s, &m, key), CKR_DEVICE_REMOVED);
  EXPECT_EQ(f_->C_FindObjectsInit(s, nullptr, 0), CKR_DEVICE_REMOVED);
  CK_TOKEN_INFO ti{};
  // The slot and the session answer differently: the slot is empty for now, while the session is
  // tied to a token that is gone and stays unusable.
  EXPECT_EQ(f_->C_GetTokenInfo(0, &ti), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(f_->C_CloseSession(s), CKR_OK);

  // It comes back: a new session works, after a new login.
  host_->set_tokens({fake::dnie_token(kReader)});
  // The same slot serves again, but the login went with the card, so the new session is a public
  // one.
  const auto again = open();
  EXPECT_EQ(f_->C_FindObjectsInit(again, nullptr, 0), CKR_OK);
  EXPECT_EQ(f_->C_FindObjectsFinal(again), CKR_OK);
  CK_SESSION_INFO info{};
  ASSERT_EQ(f_->C_GetSessionInfo(again, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
}

// The token's flags follow the tries left, and a failed PIN with none left is a locked one.
TEST_F(Pkcs11Test, PinFlagsFollowTheTriesLeftAndABlockedPinIsLocked) {
  init();
  const auto s = open();
  ASSERT_EQ(f_->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
  const auto key = object(s, CKO_PRIVATE_KEY, "DNIe signing");
  const Bytes di = digest_info_sha256({'l'});
  // Only the three PIN flags are compared as a group; flags the token always has, such as the
  // protected path, would disturb the match.
  constexpr CK_FLAGS kPinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
  // An empty `attempts` stands for a token that gives no count: no flag is set, and a refused PIN
  // is reported as plainly incorrect.
  struct Case {
    std::optional<tokend::PinAttempts> attempts;
    CK_FLAGS flags;
    CK_RV failed_pin;  // a signature whose PIN the host refused
  } cases[] = {
      {tokend::PinAttempts{3, 3}, 0, CKR_PIN_INCORRECT},
      {tokend::PinAttempts{2, 3}, CKF_USER_PIN_COUNT_LOW, CKR_PIN_INCORRECT},
      {tokend::PinAttempts{1, 3}, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, CKR_PIN_INCORRECT},
      {tokend::PinAttempts{0, 3}, CKF_USER_PIN_LOCKED, CKR_PIN_LOCKED},
      {std::nullopt, 0, CKR_PIN_INCORRECT},  // a token that cannot tell
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempts ? std::to_string(c.attempts->remaining) : std::string("unknown"));
    host_->set_pin_attempts(c.attempts);
    CK_TOKEN_INFO ti{};
    ASSERT_EQ(f_->C_GetTokenInfo(0, &ti), CKR_OK);
    EXPECT_EQ(ti.flags & kPinFlags, c.flags);
    EXPECT_TRUE(ti.flags & CKF_PROTECTED_AUTHENTICATION_PATH);
    // The host sends the same code in all five cases, so the difference between CKR_PIN_INCORRECT
    // and CKR_PIN_LOCKED has to come from the tries left.
    host_->fail_next_signs({-5});
    Bytes sig;
    EXPECT_EQ(sign_with(s, key, CKM_RSA_PKCS, di, sig), c.failed_pin);
  }
  // Reading the tries asks no PIN.
  EXPECT_EQ(host_->dialogs(), static_cast<int>(std::size(cases)));  // the signing key's, one per signature
  // Two reads for each of the 5 cases make 10: C_GetTokenInfo needs the count for its flags, and a
  // refused PIN needs it to choose between incorrect and locked.
  EXPECT_EQ(host_->pin_attempt_reads(), 2 * static_cast<int>(std::size(cases)));
}

TEST_F(Pkcs11Test, CardRemovedWhileOnlyListingGivesRemovalCodes) {
  init();
  const auto s = open();
  // A refresh from any slot call notices the card is gone.
  host_->set_tokens({});
  // This call is what makes the module look again. The session must then know of the removal
  // although no signature was tried on it.
  EXPECT_THAT(slots(true), ElementsAre());
  CK_SESSION_INFO si{};
  EXPECT_EQ(f_->C_GetSessionInfo(s, &si), CKR_DEVICE_REMOVED);
}

TEST_F(Pkcs11Test, HostUnreachableIsADeviceError) {
  init();
  ASSERT_THAT(slots(true), ElementsAre(0u));
  const auto s = open();
  ASSERT_EQ(f_->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
  // The key has to be found while the host still answers; the signature afterwards uses a handle
  // obtained earlier.
  const auto key = object(s, CKO_PRIVATE_KEY, "DNIe authentication");
  host_.reset();  // the host is gone and cannot be started (TARNVEIL_TOKEND=/bin/false)
  Bytes sig;
  // With no host nothing is known about the card, so the answer is a device error and not
  // CKR_DEVICE_REMOVED.
  EXPECT_EQ(sign_with(s, key, CKM_RSA_PKCS, digest_info_sha256({'u'}), sig), CKR_DEVICE_ERROR);
  CK_TOKEN_INFO ti{};
  EXPECT_EQ(f_->C_GetTokenInfo(0, &ti), CKR_DEVICE_ERROR);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_DEVICE_ERROR);
  // The slot list stays answerable (p11-kit asks every module for it).
  CK_ULONG n = 0;
  EXPECT_EQ(f_->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  // The one reader seen before the host went away is still listed, so the module answers from what
  // it last learned.
  EXPECT_EQ(n, 1u);
}

TEST_F(Pkcs11Test, BadCallersGetErrors) {
  // Before C_Initialize.
  CK_INFO info{};
  CK_ULONG n = 0;
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(f_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_CRYPTOKI_NOT_INITIALIZED);
  // Session 1 does not exist either, so this also fixes the order of the checks: a module that is
  // not initialised says so before it looks at any handle.
  EXPECT_EQ(f_->C_Login(1, CKU_USER, nullptr, 0), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f_->C_Sign(1, nullptr, 0, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f_->C_Encrypt(1, nullptr, 0, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

  // Initialisation arguments.
  CK_C_INITIALIZE_ARGS args{};
  // PKCS#11 reserves this field and requires it to be null.
  args.pReserved = &args;
  EXPECT_EQ(f_->C_Initialize(&args), CKR_ARGUMENTS_BAD);
  args = {};
  // The mutex callbacks must come as all four or none. One of four is a bad argument.
  args.CreateMutex = [](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; };
  EXPECT_EQ(f_->C_Initialize(&args), CKR_ARGUMENTS_BAD);
  args.DestroyMutex = [](CK_VOID_PTR) -> CK_RV { return CKR_OK; };
  args.LockMutex = [](CK_VOID_PTR) -> CK_RV { return CKR_OK; };
  args.UnlockMutex = [](CK_VOID_PTR) -> CK_RV { return CKR_OK; };
  // With all four callbacks but no CKF_OS_LOCKING_OK, the program insists on its own mutexes,
  // which the module declines. The same callbacks with the flag leave the choice to the module, so
  // it accepts them below.
  EXPECT_EQ(f_->C_Initialize(&args), CKR_CANT_LOCK);
  args.flags = CKF_OS_LOCKING_OK;
  ASSERT_EQ(f_->C_Initialize(&args), CKR_OK);
  EXPECT_EQ(f_->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  // The argument must be null. The refused call leaves the module initialised, and the checks that
  // follow depend on that.
  EXPECT_EQ(f_->C_Finalize(&args), CKR_ARGUMENTS_BAD);

  // Unknown handles and null pointers.
  EXPECT_EQ(f_->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f_->C_OpenSession(7, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(f_->C_OpenSession(0, 0, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
            CKR_TOKEN_WRITE_PROTECTED);
  EXPECT_EQ(f_->C_CloseSession(999), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f_->C_Login(999, CKU_USER, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f_->C_FindObjectsInit(999, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f_->C_Sign(999, nullptr, 0, nullptr, &n), CKR_SESSION_HANDLE_INVALID);

  const auto s = open();
  CK_BYTE buf[4];
  CK_ATTRIBUTE a{CKA_VALUE, buf, sizeof buf};
  EXPECT_EQ(f_->C_GetAttributeValue(s, 12345, &a, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(f_->C_GetAttributeValue(s, 1, nullptr, 1), CKR_ARGUMENTS_BAD);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(f_->C_SignInit(s, &m, 12345), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(f_->C_SignInit(s, nullptr, 1), CKR_ARGUMENTS_BAD);
  // `buf` only serves as a pointer that is not null. The maximum count is 0, so nothing would be
  // written through the cast.
  EXPECT_EQ(f_->C_FindObjects(s, reinterpret_cast<CK_OBJECT_HANDLE_PTR>(buf), 0, &n),
            CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(f_->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
  EXPECT_EQ(f_->C_FindObjectsInit(s, nullptr, 0), CKR_OPERATION_ACTIVE);
  // The refused call must not end the search, because C_FindObjectsFinal has to succeed right
  // after it.
  EXPECT_EQ(f_->C_FindObjects(s, nullptr, 1, &n), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(f_->C_FindObjectsFinal(s), CKR_OK);

  // A certificate or a public key is no signing key.
  ASSERT_EQ(f_->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
  // The two refusals differ: a certificate is no key at all, so its handle is invalid here, while
  // a public key is a key that may not be used for signing.
  EXPECT_EQ(f_->C_SignInit(s, &m, object(s, CKO_CERTIFICATE, "DNIe signing")), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(f_->C_SignInit(s, &m, object(s, CKO_PUBLIC_KEY, "DNIe signing")), CKR_KEY_FUNCTION_NOT_PERMITTED);
  const auto key = object(s, CKO_PRIVATE_KEY, "DNIe signing");
  CK_BYTE param = 0;
  CK_MECHANISM with_param{CKM_RSA_PKCS, &param, 1};
  // CKM_RSA_PKCS takes no parameter. The refusal starts no operation, so the valid C_SignInit that
  // follows succeeds.
  EXPECT_EQ(f_->C_SignInit(s, &with_param, key), CKR_MECHANISM_PARAM_INVALID);
  ASSERT_EQ(f_->C_SignInit(s, &m, key), CKR_OK);
  EXPECT_EQ(f_->C_SignInit(s, &m, key), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(f_->C_Sign(s, nullptr, 0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  // What the token does not do.
  EXPECT_EQ(f_->C_DecryptInit(s, &m, key), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(f_->C_GenerateRandom(s, buf, sizeof buf), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(f_->C_CreateObject(s, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(Pkcs11Test, SessionsOnManyThreadsKeepTheirOwnOperations) {
  init();
  constexpr int kThreads = 6, kRounds = 5;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // One login on this session covers all the threads, since login belongs to the token. It also
  // stays open throughout: if a thread closed the last session, the others would be logged out.
  const auto login_session = open();
  ASSERT_EQ(f_->C_Login(login_session, CKU_USER, nullptr, 0), CKR_OK);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto s = open();
      const std::string label = t % 2 ? "DNIe signing" : "DNIe authentication";
      const auto key = object(s, CKO_PRIVATE_KEY, label);
      const Bytes& der = t % 2 ? fake::holder().sign_der : fake::holder().auth_der;
      for (int r = 0; r < kRounds; ++r) {
        // The message differs for every thread and round, so a signature that reached the wrong
        // thread would not verify.
        const Bytes message = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(r)};
        Bytes sig;
        if (sign_with(s, key, CKM_SHA256_RSA_PKCS, message, sig) == CKR_OK &&
            verifies(der, EVP_sha256(), message, sig)) {
          ++good;
        }
        // Asking for token information between signatures mixes another kind of request into the
        // running ones.
        CK_TOKEN_INFO ti{};
        f_->C_GetTokenInfo(0, &ti);
      }
      f_->C_CloseSession(s);
    });
  }
  for (auto& th : threads) th.join();
  // 6 threads with 5 rounds give 30. Threads only count their successes, and the verdict is made
  // here after all have joined.
  EXPECT_EQ(good, kThreads * kRounds);
}

TEST_F(Pkcs11Test, FinalizeWhileAnotherThreadSigns) {
  init();
  const auto s = open();
  ASSERT_EQ(f_->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
  const auto key = object(s, CKO_PRIVATE_KEY, "DNIe authentication");
  // The times fit together: the signature takes 500 ms, C_Finalize comes about 100 ms into it, and
  // less than 300 ms are allowed. A C_Finalize that waited for the answer would need about 400 ms
  // and fail.
  host_->set_sign_delay(std::chrono::milliseconds(500));
  // Starts with a code the test does not expect, so a signer that returns early cannot pass for
  // one that was interrupted.
  std::atomic<CK_RV> rv{CKR_GENERAL_ERROR};
  std::atomic<bool> started{false};
  std::thread signer([&] {
    const Bytes di = digest_info_sha256({'f'});
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    Bytes sig(256);
    CK_ULONG n = sig.size();
    if (f_->C_SignInit(s, &m, key) != CKR_OK) return;
    // Set only after C_SignInit has succeeded, so C_Finalize meets the thread in or close to
    // C_Sign and not before the operation began.
    started = true;
    rv = f_->C_Sign(s, const_cast<CK_BYTE_PTR>(di.data()), di.size(), sig.data(), &n);
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  // Finalize does not wait for the host's answer.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
  signer.join();
  EXPECT_EQ(rv, CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_SESSION_INFO si{};
  EXPECT_EQ(f_->C_GetSessionInfo(s, &si), CKR_CRYPTOKI_NOT_INITIALIZED);
  // And the module starts afresh.
  host_->set_sign_delay(std::chrono::milliseconds(0));
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  // The handle from before stays dead after a new C_Initialize. The code is now
  // CKR_SESSION_HANDLE_INVALID, since the module itself is ready again.
  EXPECT_EQ(f_->C_GetSessionInfo(s, &si), CKR_SESSION_HANDLE_INVALID);
  EXPECT_THAT(slots(true), ElementsAre(0u));
}

// Under ASan, the leak check at the end of this test's process covers the hundred loads.
TEST_F(Pkcs11Test, LoadsAndUnloadsAHundredTimes) {
  // Let go of the fixture's load, so that every dlclose below really unloads.
  ::dlclose(lib_.handle);
  // Clearing both keeps TearDown from finalising or closing a library that is already unloaded.
  lib_ = {};
  f_ = nullptr;
  for (int i = 0; i < 100; ++i) {
    Loaded l = load_module();
    ASSERT_NE(l.f, nullptr) << ::dlerror();
    ASSERT_EQ(l.f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(l.f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    ASSERT_EQ(l.f->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
    CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t{CKA_CLASS, &klass, sizeof klass};
    CK_OBJECT_HANDLE keys[2];
    CK_ULONG n = 0;
    ASSERT_EQ(l.f->C_FindObjectsInit(s, &t, 1), CKR_OK);
    ASSERT_EQ(l.f->C_FindObjects(s, keys, 2, &n), CKR_OK);
    ASSERT_EQ(n, 2u);
    // Some loads leave an operation open and the session unclosed: C_Finalize cleans up.
    if (i % 2 == 0) {
      ASSERT_EQ(l.f->C_FindObjectsFinal(s), CKR_OK);
      CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
      ASSERT_EQ(l.f->C_SignInit(s, &m, keys[0]), CKR_OK);
      CK_BYTE data[] = {1, 2, 3};
      CK_BYTE sig[256];
      CK_ULONG len = sizeof sig;
      ASSERT_EQ(l.f->C_Sign(s, data, sizeof data, sig, &len), CKR_OK);
      ASSERT_EQ(l.f->C_CloseSession(s), CKR_OK);
    }
    ASSERT_EQ(l.f->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(::dlclose(l.handle), 0);
  }
  // The even rounds from 0 to 98 sign once each, 50 in all. The one host serves all hundred loads.
  EXPECT_EQ(host_->signs().size(), 50u);
}

// What a program that is not built with the sanitizers needs to load this build's module.
std::string sanitizer_preload() {
#ifdef OVEK_SANITIZED_MODULE
  // The text is put in front of a shell command, so it ends with a space and leaves the $(...)
  // parts for the shell to expand. The sanitizer libraries are preloaded because they must be
  // present before the module is, and leak detection is off since the program's own leaks are not
  // under test.
  return "LD_PRELOAD=\"$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)\" "
         "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 ";
#else
  return "";
#endif
}

// NSS programs finalize the module from their exit handlers, after this library's C++ exit
// sequence; an ASan build checks the probe itself, another build runs it under valgrind.
TEST_F(Pkcs11Test, FinalizeFromAnExitHandlerAfterTheExitSequence) {
  testkit::Argv argv = {PKCS11_EXIT_PROBE, PKCS11_MODULE};
#ifndef OVEK_SANITIZED_MODULE
  if (::access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "no valgrind to run the probe under";
  // Valgrind normally passes on the program's exit status. With --error-exitcode=99 a memory error
  // changes it to 99, and the check for status 0 catches that.
  argv.insert(argv.begin(), {"/usr/bin/valgrind", "-q", "--error-exitcode=99", "--leak-check=no"});
#endif
  const testkit::Ran probe = testkit::run(argv);
  EXPECT_EQ(probe.status, 0) << probe.output;
  EXPECT_NE(probe.output.find("sign-update 0\n"), std::string::npos) << probe.output;
  // The probe prints return codes in decimal: 0 is CKR_OK, and 400 is 0x190,
  // CKR_CRYPTOKI_NOT_INITIALIZED, the right answer to a second C_Finalize.
  EXPECT_NE(probe.output.find("finalize 0, again 400\n"), std::string::npos) << probe.output;
  EXPECT_EQ(probe.output.find("Invalid "), std::string::npos) << probe.output;
}

// poppler's pdfsig loads the module through NSS and shuts NSS down at its exit.
TEST_F(Pkcs11Test, PdfsigWithTheCardAbsentEndsWithoutACrashTwentyTimes) {
#ifdef OVEK_SANITIZED_MODULE
  GTEST_SKIP() << "NSS's tools are not built with AddressSanitizer and cannot load this build of the "
                  "module; the other builds run this test, the first pdfsig under valgrind";
#endif
  for (const char* tool : {"/usr/bin/pdfsig", "/usr/bin/modutil", "/usr/bin/certutil"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool;
  }
  host_->set_tokens({});
  const fs::path db = runtime_ / "nssdb";
  fs::create_directories(db);
  // The "sql:" prefix selects the SQLite format of the NSS database.
  const std::string d = "sql:" + db.string();
  ASSERT_EQ(testkit::run_shell("certutil -N -d " + d + " --empty-password 2>&1").status, 0);
  // -force keeps modutil from asking questions, which nobody could answer here.
  const auto added =
      testkit::run_shell("modutil -force -dbdir " + d + " -add tarnveil -libfile " PKCS11_MODULE " 2>&1");
  ASSERT_EQ(added.status, 0) << added.output;
  // The smallest document pdfsig opens: one empty page.
  const std::string objects[] = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"};
  std::string pdf = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < std::size(objects); ++i) {
    // The cross-reference table needs the byte position of each object, so it is noted before the
    // object is appended. The first is 9, the length of the "%PDF-1.7" line with its line break.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 4\n0000000000 65535 f \n";
  for (std::size_t o : offsets) {
    char line[32];
    // Entries in the table are exactly 20 bytes long: ten digits, a blank, five digits, a blank,
    // "n", a blank and the line break. The first one reads "0000000009 00000 n ". The blank before
    // the line break must stay to keep that length.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  testkit::write_file(runtime_ / "in.pdf", pdf);

  // The first run under valgrind where there is one (an ASan build's module checks itself):
  // a read of freed memory at exit does not always crash. Only the module's own errors count:
  // poppler 22.12 has one of its own on this failure path (PDFDoc::sign frees a field's object
  // twice when no certificate is found).
  std::string checker;
#ifndef OVEK_SANITIZED_MODULE
  if (::access("/usr/bin/valgrind", X_OK) == 0) checker = "valgrind -q --leak-check=no ";
#endif
  for (int run = 0; run < 20; ++run) {
    // The nickname joins the token's label and the certificate's label with a colon, the NSS way
    // of naming a certificate on a token. With the card absent it cannot be found. A shell reports
    // a program killed by a signal as 128 plus its number, so a status below 128 means a normal
    // end.
    const auto signed_pdf = testkit::run_shell(sanitizer_preload() + (run == 0 ? checker : "") + "pdfsig -nssdir " + d +
                                               " -add-signature -nick 'ANA PRUEBA VIRTUAL:DNIe signing' " +
                                               (runtime_ / "in.pdf").string() + " " +
                                               (runtime_ / "out.pdf").string() + " 2>&1");
    // There is no certificate to sign with: pdfsig says so and ends, without a signal.
    ASSERT_LT(signed_pdf.status, 128) << "run " << run << ": " << signed_pdf.output;
    ASSERT_NE(signed_pdf.status, 0) << signed_pdf.output;
    ASSERT_EQ(signed_pdf.output.find("corrupted"), std::string::npos) << signed_pdf.output;
    // The module's C++ namespace in the output would mean that a report's stack trace passes
    // through the module.
    ASSERT_EQ(signed_pdf.output.find("tarnveil_pkcs11::"), std::string::npos) << signed_pdf.output;
  }
  EXPECT_FALSE(fs::exists(runtime_ / "out.pdf"));
}

// The child of a fork has none of its parent's module: it initialises its own, signs over its
// own connection, and the parent's session goes on unaffected.
TEST_F(Pkcs11Test, AForkedChildInitialisesAfreshAndBothSidesSignTheirOwnData) {
  constexpr int kSignatures = 100;
  init();
  const auto s = open();
  ASSERT_EQ(f_->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
  const auto key = object(s, CKO_PRIVATE_KEY, "DNIe authentication");
  Bytes first;
  ASSERT_EQ(sign_with(s, key, CKM_SHA256_RSA_PKCS, {'p'}, first), CKR_OK);  // the connection exists
  const Bytes& der = fake::holder().auth_der;

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only the module here, no test assertions: the report goes to the parent.
    ::close(pipe_fds[0]);
    // The child collects its results as text and lets the parent judge them. Helpers such as
    // open() and object() contain assertions, so the child makes those calls directly.
    std::string report;
    CK_SESSION_INFO si{};
    // The copied memory still says the module is initialised, so the module has to notice that it
    // runs in another process.
    report += "inherited " + std::to_string(f_->C_GetSessionInfo(s, &si));
    report += " initialize " + std::to_string(f_->C_Initialize(nullptr));
    report += " old " + std::to_string(f_->C_GetSessionInfo(s, &si));
    CK_SESSION_HANDLE own = 0;
    CK_RV rv = f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &own);
    if (rv == CKR_OK) rv = f_->C_Login(own, CKU_USER, nullptr, 0);
    CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
    const std::string label = "DNIe authentication";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &klass, sizeof klass}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_OBJECT_HANDLE own_key = 0;
    CK_ULONG n = 0;
    if (rv == CKR_OK) rv = f_->C_FindObjectsInit(own, t, 2);
    if (rv == CKR_OK) rv = f_->C_FindObjects(own, &own_key, 1, &n);
    if (rv == CKR_OK) rv = f_->C_FindObjectsFinal(own);
    report += " setup " + std::to_string(rv);
    int good = 0;
    // If the setup failed or the key was not found, the loop does not run, and the report says 0
    // verified.
    for (int i = 0; i < kSignatures && rv == CKR_OK && n == 1; ++i) {
      const std::string text = "child " + std::to_string(i);
      const Bytes message(text.begin(), text.end());
      Bytes sig;
      if (sign_with(own, own_key, CKM_SHA256_RSA_PKCS, message, sig) == CKR_OK &&
          verifies(der, EVP_sha256(), message, sig)) {
        ++good;
      }
    }
    report += " verified " + std::to_string(good);
    report += " finalize " + std::to_string(f_->C_Finalize(nullptr));
    // The report is short enough for a single write. The child then leaves with _exit, so it does
    // not reach TearDown and remove the folder the parent is still using.
    [[maybe_unused]] const ssize_t w = ::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);

  // The parent signs while the child does. If the two shared a connection, answers could reach the
  // wrong side and signatures would fail to verify.
  int good = 0;
  for (int i = 0; i < kSignatures; ++i) {
    const std::string text = "parent " + std::to_string(i);
    const Bytes message(text.begin(), text.end());
    Bytes sig;
    const CK_RV rv = sign_with(s, key, CKM_SHA256_RSA_PKCS, message, sig);
    if (rv == CKR_OK && verifies(der, EVP_sha256(), message, sig)) ++good;
  }
  EXPECT_EQ(good, kSignatures);

  // Neither side stalls: the child reports within a minute.
  std::string report;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    // Each poll waits one second at most, so the deadline is looked at regularly even when nothing
    // arrives.
    if (std::chrono::steady_clock::now() >= deadline || ::poll(&p, 1, 1000) < 0) break;
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    char buf[256];
    const ssize_t got = ::read(pipe_fds[0], buf, sizeof buf);
    // A result of 0 means the child has closed its end. That can only be seen because the parent
    // closed its own copy of the write end first.
    if (got <= 0) break;
    report.append(buf, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // A child that is still running after the deadline is killed, so that waitpid cannot block for
  // ever.
  if (std::chrono::steady_clock::now() >= deadline) ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The numbers are decimal return codes: 400 is CKR_CRYPTOKI_NOT_INITIALIZED for the inherited
  // state, and 179 is 0xB3, CKR_SESSION_HANDLE_INVALID, for the parent's session handle after the
  // child's own C_Initialize.
  EXPECT_EQ(report, "inherited 400 initialize 0 old 179 setup 0 verified 100 finalize 0");

  // The parent's session is as it was, still logged in on its own connection.
  CK_SESSION_INFO si{};
  ASSERT_EQ(f_->C_GetSessionInfo(s, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RO_USER_FUNCTIONS);
  // One dialog for the parent's connection, one for the child's own.
  EXPECT_EQ(host_->dialogs(), 2);
  // 100 signatures on each side and the one made before the fork are 201.
  EXPECT_EQ(host_->signs().size(), static_cast<std::size_t>(2 * kSignatures + 1));
}

TEST_F(Pkcs11Test, ExportsOnlyTheFunctionList) {
  // Everything else is reached through the list, so one module's symbols never stand in for
  // another's in a program that loads several.
  for (const char* name : {"C_Initialize", "C_Sign", "C_GetSlotList", "C_OpenSession"}) {
    EXPECT_EQ(::dlsym(lib_.handle, name), nullptr) << name;
  }
  EXPECT_NE(::dlsym(lib_.handle, "C_GetFunctionList"), nullptr);
  // The list states the PKCS#11 version it follows, 2.40, which tells programs the layout they may
  // expect.
  EXPECT_EQ(f_->version.major, 2);
  EXPECT_EQ(f_->version.minor, 40);
}

}  // namespace
