// The module over the real thing: pcscd with the virtual DNIe, the token host with the built
// extension, the host's scripted pinentry, and the programs that load PKCS#11 modules
// (p11tool, gnutls-cli against openssl s_server, NSS's modutil/certutil, python3-pykcs11).

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ovek/openssl.hpp"
#include "signature_check.hpp"
#include "testkit/crypto.hpp"
#include "testkit/files.hpp"
#include "testkit/pki.hpp"
#include "testkit/process.hpp"
#include "tokend_test/host.hpp"
#include "virtual_card/client.hpp"
#include "virtual_card/full_dnie.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const char* kPin = "VIRTUAL-PIN-42";
const std::string kTokenUri = "pkcs11:token=ANA%20PRUEBA%20VIRTUAL";

std::string pem_of(const Bytes& der) {
  const unsigned char* p = der.data();
  const ovek::openssl::Cert x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  return x ? testkit::pki::pem(x.get()) : std::string();
}

Bytes unhex(const std::string& h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

using pkcs11_test::verifies;

using Output = testkit::Ran;

// Runs a shell command with the tools' environment; stdout and stderr together. With
// `p11kit_modules`, p11-kit reads its module files from that folder only: as root it ignores
// the user's own configuration, so the folder is mounted over the system's in a mount
// namespace of the command's own (nothing outside it changes).
Output sh(const std::string& command, const fs::path& p11kit_modules = {}) {
  std::string prefix;
#ifdef OVEK_SANITIZED_MODULE
  // The module carries the sanitizers' runtime; programs that are not built with it load it first.
  prefix = "LD_PRELOAD=\"$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)\" "
           "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 ";
#endif
  std::string line = prefix + command;
  if (!p11kit_modules.empty()) {
    const fs::path script = p11kit_modules.parent_path() / "command.sh";
    testkit::write_file(script, line + "\n");
    if (::geteuid() == 0) {
      line = "unshare -m sh -c 'mount --bind " + p11kit_modules.string() +
             " /usr/share/p11-kit/modules && exec sh " + script.string() + "'";
    } else {
      line = "sh " + script.string();
    }
  }
  return testkit::run_shell(line + " 2>&1");
}

int count_lines(const std::string& text, const std::string& line) {
  int n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

class ModulePcscTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dnie_ = &virtual_card::full_dnie();  // also points the card library at its settings
    host_.emplace("pkcs11-pcsc");
    dir_ = host_->dir();
    home_ = host_->home();
    modules_ = dir_ / "p11-kit" / "modules";
    host_->inherit_settings(tokend_test::HomeShim::None);
    // A private p11-kit configuration: the user's own module files under $HOME, or (as root,
    // where p11-kit reads only the system's) the folder that sh() mounts in their place.
    host_->env().set("HOME", home_.string());
    const std::string module_file = std::string("module: ") + PKCS11_MODULE + "\ncritical: no\n";
    testkit::write_file(home_ / ".config/pkcs11/modules/tarnveil.module", module_file);
    testkit::write_file(modules_ / "tarnveil.module", module_file);

    auto card = virtual_card::VirtualCard::start(virtual_card::full_dnie_options(*dnie_));
    ASSERT_TRUE(card.has_value()) << card.error();
    card_.emplace(std::move(*card));
  }

  void TearDown() override {
    if (host_) host_->stop_host();
    card_.reset();
    host_.reset();
  }

  // The host the module started for this user folder, if one runs.
  std::optional<pid_t> host_pid() { return host_->host_pid(200ms); }

  void plan(int pins) {
    std::string text;
    for (int i = 0; i < pins; ++i) text += std::string("pin ") + kPin + "\n";
    host_->plan(text);
    host_->questions();
  }
  int questions() { return static_cast<int>(host_->questions()); }

  const virtual_card::FullDnie* dnie_ = nullptr;
  std::optional<tokend_test::TestHost> host_;
  fs::path dir_, home_, modules_;
  std::optional<virtual_card::VirtualCard> card_;
};

TEST_F(ModulePcscTest, P11toolShowsTheTokenBothCertificatesAndBothKeys) {
  plan(0);
  const Output modules = sh("p11-kit list-modules", modules_);
  EXPECT_NE(modules.output.find("Ovek DNIe"), std::string::npos) << modules.output;

  const Output tokens = sh("p11tool --list-tokens", modules_);
  ASSERT_EQ(tokens.status, 0) << tokens.output;
  EXPECT_NE(tokens.output.find("Label: ANA PRUEBA VIRTUAL"), std::string::npos) << tokens.output;
  EXPECT_NE(tokens.output.find("Model: DNIe"), std::string::npos) << tokens.output;

  const Output certs = sh("p11tool --list-all-certs '" + kTokenUri + "'", modules_);
  ASSERT_EQ(certs.status, 0) << certs.output;
  EXPECT_NE(certs.output.find("Label: DNIe authentication"), std::string::npos) << certs.output;
  EXPECT_NE(certs.output.find("Label: DNIe signing"), std::string::npos) << certs.output;

  const Output keys = sh("p11tool --list-privkeys --login '" + kTokenUri + "'", modules_);
  ASSERT_EQ(keys.status, 0) << keys.output;
  EXPECT_EQ(count_lines(keys.output, "\tType: Private key (RSA-2048)"), 2) << keys.output;
  EXPECT_NE(keys.output.find("Label: DNIe authentication"), std::string::npos) << keys.output;
  EXPECT_NE(keys.output.find("Label: DNIe signing"), std::string::npos) << keys.output;
  // Listing asks no PIN: the dialog comes with the first use of a key.
  EXPECT_EQ(questions(), 0);
}

// openssl s_server on a free port, asking for a client certificate from the test CA.
class TlsServer {
 public:
  TlsServer(const fs::path& dir, const std::string& version) {
    const fs::path key = dir / "server.key", cert = dir / "server.pem";
    if (!fs::exists(cert)) {
      std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
                   key.string() + " -out " + cert.string() + " >/dev/null 2>&1")
                      .c_str());
    }
    port_ = free_port();
    log_ = dir / ("server-" + version + ".log");
    int in[2];
    if (::pipe(in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      const std::string port = std::to_string(port_);
      const std::string ca = (dir / "ca.pem").string();
      const std::string flag = "-" + version;
      ::execlp("openssl", "openssl", "s_server", "-accept", port.c_str(), "-cert", cert.c_str(), "-key",
               key.c_str(), "-Verify", "1", "-verify_return_error", "-CAfile", ca.c_str(), flag.c_str(),
               "-partial_chain", "-naccept", "1", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    stdin_ = in[1];
    // Serving once it says so (a probe connection would use up its one accept).
    for (int i = 0; i < 200 && log().find("ACCEPT") == std::string::npos; ++i) std::this_thread::sleep_for(25ms);
  }
  ~TlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
  }
  int port() const { return port_; }
  std::string log() const { return testkit::read_text_if_any(log_); }

 private:
  static int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
  }
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_ = -1;
  fs::path log_;
};

TEST_F(ModulePcscTest, GnutlsClientAuthenticatesWithTheCardsKey) {
#ifdef OVEK_SANITIZED_MODULE
  // With libasan preloaded, gnutls-cli never exits: p11-kit's library destructor blocks in
  // freelocale on glibc's locale lock (seen with gdb; no module code on the stack).
  GTEST_SKIP() << "gnutls-cli hangs at exit in p11-kit's destructor when libasan is preloaded";
#endif
  // The issuing CA is the trust anchor: the test root's pathlen:0 does not admit it as an
  // intermediate, which OpenSSL enforces.
  testkit::write_file(dir_ / "ca.pem", pem_of(dnie_->holder.ca_certificate));
  const std::string auth = kTokenUri + ";object=DNIe%20authentication";
  auto connect = [&](const std::string& version, const std::string& priority) {
    TlsServer server(dir_, version);
    const Output client = sh("gnutls-cli --no-ca-verification --priority '" + priority + "' --x509certfile '" + auth +
                             ";type=cert' --x509keyfile '" + auth + ";type=private' -p " +
                             std::to_string(server.port()) + " localhost",
                             modules_);
    std::this_thread::sleep_for(300ms);
    return std::pair{client, server.log()};
  };

  // With the desktop's outbox marker present, the login leaves one "success" record. The host
  // the module starts sees the test's home through the user-database shim.
  host_->enable_outbox();
  host_->env().set("TARNVEIL_TOKEND", host_->host_with_home_shim().string());
  host_->env().set("TOKEND_TEST_HOME", home_.string());
  auto records = [&] { return host_->records(); };

  plan(1);
  const auto [client12, server12] = connect("tls1_2", "NORMAL:-VERS-ALL:+VERS-TLS1.2");
  EXPECT_EQ(client12.status, 0) << client12.output;
  // The server saw the card's authentication certificate.
  EXPECT_NE(server12.find("AUTENTICACI"), std::string::npos) << server12 << "\n---\n" << client12.output;
  EXPECT_EQ(questions(), 1) << client12.output;
  const auto after12 = records();
  ASSERT_EQ(after12.size(), 1u);
  EXPECT_NE(after12[0].find(R"("event":"browser_authentication","outcome":"success")"), std::string::npos)
      << after12[0];

  // TLS 1.3 signs the handshake with RSA-PSS only, which the card does not do: the client
  // leaves the key alone (no PIN is asked) and the server refuses the connection.
  plan(1);
  const auto [client13, server13] = connect("tls1_3", "NORMAL:-VERS-ALL:+VERS-TLS1.3");
  EXPECT_NE(client13.status, 0) << client13.output;
  EXPECT_NE(client13.output.find("No certificate was sent"), std::string::npos) << client13.output;
  EXPECT_NE(server13.find("peer did not return a certificate"), std::string::npos) << server13;
  EXPECT_EQ(questions(), 0);
  EXPECT_EQ(records().size(), 1u);  // no authentication, no record
}

TEST_F(ModulePcscTest, NssListsBothCertificates) {
  const fs::path db = dir_ / "nssdb";
  fs::create_directories(db);
  const std::string d = "sql:" + db.string();
  ASSERT_EQ(sh("certutil -N -d " + d + " --empty-password").status, 0);
  const Output add = sh("modutil -force -dbdir " + d + " -add tarnveil -libfile " + PKCS11_MODULE);
  ASSERT_EQ(add.status, 0) << add.output;
  const Output list = sh("certutil -L -h all -d " + d);
  ASSERT_EQ(list.status, 0) << list.output;
  EXPECT_NE(list.output.find("ANA PRUEBA VIRTUAL:DNIe authentication"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("ANA PRUEBA VIRTUAL:DNIe signing"), std::string::npos) << list.output;
}

TEST_F(ModulePcscTest, Pykcs11ReadsEveryAttributeAndEachSignatureVerifies) {
  plan(8);
  const fs::path out = dir_ / "pykcs11.json";
  const Output py = sh(std::string("/usr/bin/python3 ") + PYKCS11_CHECK + " " + PKCS11_MODULE + " " + out.string());
  ASSERT_EQ(py.status, 0) << py.output;
  const auto j = nlohmann::json::parse(testkit::read_text(out));
  EXPECT_EQ(j["label"], "ANA PRUEBA VIRTUAL");
  EXPECT_EQ(j["serial"].get<std::string>().size(), 16u);
  EXPECT_EQ(j["mechanisms"].size(), 4u);

  const std::map<std::string, Bytes> certs = {{"DNIe authentication", dnie_->holder.auth_certificate},
                                              {"DNIe signing", dnie_->holder.sign_certificate}};
  int certificates = 0, private_keys = 0, public_keys = 0;
  for (const auto& o : j["objects"]) {
    const std::string label(reinterpret_cast<const char*>(unhex(o["CKA_LABEL"]).data()), unhex(o["CKA_LABEL"]).size());
    ASSERT_TRUE(certs.contains(label)) << label;
    for (const auto& [name, value] : o.items()) EXPECT_FALSE(value.is_null()) << label << " " << name;
    const Bytes klass = unhex(o["CKA_CLASS"]);
    CK_OBJECT_CLASS c = 0;
    std::memcpy(&c, klass.data(), sizeof c);
    if (c == CKO_CERTIFICATE) {
      ++certificates;
      EXPECT_EQ(unhex(o["CKA_VALUE"]), certs.at(label));
    } else if (c == CKO_PRIVATE_KEY) {
      ++private_keys;
      EXPECT_EQ(o["CKA_SIGN"], "01");
      EXPECT_EQ(o["CKA_DECRYPT"], "00");
      EXPECT_EQ(o["CKA_ALWAYS_AUTHENTICATE"], label == "DNIe signing" ? "01" : "00");
    } else {
      ++public_keys;
    }
  }
  EXPECT_EQ(certificates, 2);
  EXPECT_EQ(private_keys, 2);
  EXPECT_EQ(public_keys, 2);

  const std::map<std::string, const EVP_MD*> mds = {{"CKM_RSA_PKCS", nullptr},
                                                    {"CKM_SHA256_RSA_PKCS", EVP_sha256()},
                                                    {"CKM_SHA384_RSA_PKCS", EVP_sha384()},
                                                    {"CKM_SHA512_RSA_PKCS", EVP_sha512()}};
  ASSERT_EQ(j["signatures"].size(), 8u);
  for (const auto& s : j["signatures"]) {
    SCOPED_TRACE(s["key"].get<std::string>() + " " + s["mechanism"].get<std::string>());
    EXPECT_TRUE(verifies(certs.at(s["key"]), mds.at(s["mechanism"]), unhex(s["data"]), unhex(s["signature"])));
  }
  // The authentication key asked once, the signing key at each of its four signatures.
  EXPECT_EQ(questions(), 5);
}

struct Module {
  void* handle = nullptr;
  CK_FUNCTION_LIST_PTR f = nullptr;
  Module() {
    handle = ::dlopen(PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
    if (get) get(&f);
  }
  ~Module() {
    if (f) f->C_Finalize(nullptr);
    if (handle) ::dlclose(handle);
  }
};

TEST_F(ModulePcscTest, NoHostRunningTheModuleStartsItAndACardRemovedEndsTheSession) {
  ASSERT_FALSE(host_pid().has_value());
  Module m;
  ASSERT_NE(m.f, nullptr);
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slot = 0;
  CK_ULONG n = 1;
  ASSERT_EQ(m.f->C_GetSlotList(CK_TRUE, &slot, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_TRUE(host_pid().has_value());
  CK_SLOT_INFO si{};
  ASSERT_EQ(m.f->C_GetSlotInfo(slot, &si), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(si.slotDescription), std::strlen(virtual_card::kReader)),
            virtual_card::kReader);

  plan(2);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(m.f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(m.f->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
  CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
  const std::string label = "DNIe authentication";
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &klass, sizeof klass}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(m.f->C_FindObjectsInit(s, t, 2), CKR_OK);
  ASSERT_EQ(m.f->C_FindObjects(s, &key, 1, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  ASSERT_EQ(m.f->C_FindObjectsFinal(s), CKR_OK);
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_BYTE data[] = "removal";
  CK_BYTE sig[256];
  CK_ULONG len = sizeof sig;
  ASSERT_EQ(m.f->C_SignInit(s, &mech, key), CKR_OK);
  ASSERT_EQ(m.f->C_Sign(s, data, sizeof data, sig, &len), CKR_OK);
  EXPECT_TRUE(verifies(dnie_->holder.auth_certificate, EVP_sha256(), Bytes(data, data + sizeof data),
                       Bytes(sig, sig + len)));

  ASSERT_TRUE(card_->remove().has_value());
  // The host drops the token once its reader watcher sees the card go; a signature that
  // reaches the card before that fails on the card itself (a device error).
  CK_RV rv = CKR_OK;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(m.f->C_SignInit(s, &mech, key), CKR_OK);
    len = sizeof sig;
    rv = m.f->C_Sign(s, data, sizeof data, sig, &len);
    if (rv != CKR_OK && rv != CKR_DEVICE_ERROR) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT) << std::hex << rv;
  CK_SESSION_INFO info{};
  EXPECT_EQ(m.f->C_GetSessionInfo(s, &info), CKR_DEVICE_REMOVED);
  CK_TOKEN_INFO ti{};
  EXPECT_EQ(m.f->C_GetTokenInfo(slot, &ti), CKR_TOKEN_NOT_PRESENT);
  n = 1;
  ASSERT_EQ(m.f->C_GetSlotList(CK_FALSE, &slot, &n), CKR_OK);
  EXPECT_EQ(n, 1u);  // the reader's slot stays
  EXPECT_EQ(m.f->C_CloseSession(s), CKR_OK);

  // Back in the reader: a new session signs again.
  ASSERT_TRUE(card_->insert().has_value());
  rv = CKR_TOKEN_NOT_PRESENT;
  for (int i = 0; i < 100 && rv != CKR_OK; ++i) {
    rv = m.f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
    if (rv != CKR_OK) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(rv, CKR_OK);
  EXPECT_EQ(m.f->C_GetTokenInfo(slot, &ti), CKR_OK);
}

// The tries left show in the token's flags, read without spending one; a PIN that wrong PINs
// blocked is a locked one, and no dialog asks for it any more.
TEST_F(ModulePcscTest, WrongPinsCountDownTheTokenFlagsAndABlockedPinIsLocked) {
  Module m;
  ASSERT_NE(m.f, nullptr);
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slot = 0;
  CK_ULONG n = 1;
  ASSERT_EQ(m.f->C_GetSlotList(CK_TRUE, &slot, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(m.f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(m.f->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
  CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
  const std::string label = "DNIe signing";
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &klass, sizeof klass}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(m.f->C_FindObjectsInit(s, t, 2), CKR_OK);
  ASSERT_EQ(m.f->C_FindObjects(s, &key, 1, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  ASSERT_EQ(m.f->C_FindObjectsFinal(s), CKR_OK);

  constexpr CK_FLAGS kPinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
  auto flags = [&] {
    CK_TOKEN_INFO ti{};
    EXPECT_EQ(m.f->C_GetTokenInfo(slot, &ti), CKR_OK);
    return ti.flags & kPinFlags;
  };
  auto sign = [&] {
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[] = "wrong";
    CK_BYTE sig[256];
    CK_ULONG len = sizeof sig;
    if (CK_RV rv = m.f->C_SignInit(s, &mech, key); rv != CKR_OK) return rv;
    return m.f->C_Sign(s, data, sizeof data, sig, &len);
  };

  host_->plan("pin WRONG-PIN-0000\npin WRONG-PIN-0001\npin WRONG-PIN-0002\npin " + std::string(kPin) + "\n");
  questions();
  const struct {
    CK_RV signed_with_a_wrong_pin;
    CK_FLAGS after;
  } steps[] = {
      {CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},                           // 2 left
      {CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},  // 1 left
      {CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},                                 // none
  };
  EXPECT_EQ(flags(), 0u);  // 3 left
  EXPECT_EQ(flags(), 0u);  // reading them spent none
  for (const auto& step : steps) {
    EXPECT_EQ(sign(), step.signed_with_a_wrong_pin);
    EXPECT_EQ(flags(), step.after);
    EXPECT_EQ(flags(), step.after);
  }
  EXPECT_EQ(questions(), 3);
  // Blocked: refused before any dialog, and the right PIN cannot help any more.
  EXPECT_EQ(sign(), CKR_PIN_LOCKED);
  EXPECT_EQ(questions(), 0);
  EXPECT_EQ(flags(), CKF_USER_PIN_LOCKED);
}

}  // namespace
