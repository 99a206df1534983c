// Signs one PDF with a key from files, for the signing benchmark:
//   sign (--p12 FILE --password PW | --key KEY.pem --cert CERT.pem) [--chain CA.pem]
//        [--page N] [--copy] IN.pdf OUT.pdf
// RSA PKCS#1 v1.5 over a SHA-256 DigestInfo, as the card signs. The file is read into a buffer
// with room for the update and signed in place (sign_pdf_in_place), so it is held once; --copy
// signs a view of it with sign_pdf, which returns a second, signed copy. Prints the time spent
// signing on standard error.
//   sign --boxes IN.pdf   times page_boxes over the whole file instead (no key needed)
//   sign --floor [key options] IN.pdf OUT.pdf   the floor of any signer: the same bytes read,
//                         hashed with the engine's SHA-256 and written, by the same reading and
//                         writing code; with a key, its loading and one signature of the hash too
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ovek/sha256.hpp"
#include "pades/page_boxes.hpp"
#include "pades/sign_pdf.hpp"
#include "testkit/pki.hpp"

namespace {

using pades::Bytes;
using pades::ByteView;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "sign: %s\n", message.c_str());
  std::exit(1);
}

// The whole file, in a buffer with `headroom` bytes of spare capacity, read as the desktop
// program reads it: into capacity reserved from the file's size, without filling it first.
std::optional<Bytes> read_all(const char* path, std::size_t headroom) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Bytes data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size) + headroom);
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    data.insert(data.end(), chunk, chunk + n);
  }
  ::close(fd);
  return data;
}

void write_all(const char* path, const Bytes& bytes) {
  FILE* out = std::fopen(path, "wb");
  if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
      std::fclose(out) != 0)
    die(std::string("cannot write ") + path);
}

using testkit::pki::der;

class FileSigner final : public pades::Signer {
 public:
  FileSigner(EVP_PKEY* key, Bytes certificate, std::vector<Bytes> chain)
      : key_(key), certificate_(std::move(certificate)), chain_(std::move(chain)) {}
  ~FileSigner() override { EVP_PKEY_free(key_); }
  FileSigner(const FileSigner&) = delete;
  FileSigner& operator=(const FileSigner&) = delete;

  std::expected<Bytes, pades::BoxedError> certificate() override { return certificate_; }
  std::expected<std::vector<Bytes>, pades::BoxedError> chain() override { return chain_; }
  std::expected<Bytes, pades::BoxedError> sign_sha256(ByteView digest) override {
    if (digest.size() != 32) return std::unexpected(pades::boxed_message("not a SHA-256 digest"));
    auto out = testkit::pki::rsa_sign_sha256(key_, digest);
    if (!out) return std::unexpected(pades::boxed_message("RSA signing failed"));
    return std::move(*out);
  }

 private:
  EVP_PKEY* key_;
  Bytes certificate_;
  std::vector<Bytes> chain_;
};

// The least any signer of the file does: read it, hash it, sign the hash (with `signer`, when
// given: its key was loaded as for signing) and write the bytes out again.
int floor_run(const std::vector<const char*>& files, pades::Signer* signer) {
  auto input = read_all(files[0], pades::kSignatureUpdateHeadroom);
  if (!input) die(std::string("cannot read ") + files[0]);
  const auto start = std::chrono::steady_clock::now();
  const auto digest = ovek::Sha256().update(*input).finish();
  if (signer) {
    if (!signer->certificate() || !signer->chain()) die("the signer has no certificate");
    if (!signer->sign_sha256(digest)) die("the signer failed");
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, "floor: %.1f ms\n", std::chrono::duration<double, std::milli>(elapsed).count());
  write_all(files[1], *input);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char *p12 = nullptr, *password = "", *key_file = nullptr, *cert_file = nullptr,
             *chain_file = nullptr;
  std::uint32_t page = 1;
  bool copy = false, boxes = false, floor = false;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--p12") p12 = value();
    else if (a == "--password") password = value();
    else if (a == "--key") key_file = value();
    else if (a == "--cert") cert_file = value();
    else if (a == "--chain") chain_file = value();
    else if (a == "--page") page = static_cast<std::uint32_t>(std::stoul(value()));
    else if (a == "--copy") copy = true;
    else if (a == "--boxes") boxes = true;
    else if (a == "--floor") floor = true;
    else if (!a.empty() && a[0] == '-') die("unknown option " + a);
    else files.push_back(argv[i]);
  }
  if (boxes) {
    if (files.size() != 1) die("usage: sign --boxes IN.pdf");
    auto input = read_all(files[0], 0);
    if (!input) die(std::string("cannot read ") + files[0]);
    const auto start = std::chrono::steady_clock::now();
    auto found = pades::page_boxes(*input);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!found) die(found.error().message());
    std::fprintf(stderr, "page_boxes: %.1f ms (%zu pages)\n",
                 std::chrono::duration<double, std::milli>(elapsed).count(), found->size());
    return 0;
  }
  const bool keyless_floor = floor && !p12 && !key_file;
  if (files.size() != 2 || (!keyless_floor && !p12 && (!key_file || !cert_file)))
    die("usage: sign (--p12 FILE --password PW | --key KEY.pem --cert CERT.pem) [--chain CA.pem] "
        "[--page N] [--copy] IN.pdf OUT.pdf, or sign --floor [key options] IN.pdf OUT.pdf");
  if (keyless_floor) return floor_run(files, nullptr);

  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::vector<Bytes> chain;
  if (p12) {
    FILE* f = std::fopen(p12, "rb");
    if (!f) die(std::string("cannot open ") + p12);
    PKCS12* bundle = d2i_PKCS12_fp(f, nullptr);
    std::fclose(f);
    STACK_OF(X509)* extra = nullptr;
    if (!bundle || PKCS12_parse(bundle, password, &key, &cert, &extra) != 1 || !key || !cert)
      die("cannot read the PKCS#12 file");
    for (int i = 0; i < sk_X509_num(extra); ++i) chain.push_back(der(sk_X509_value(extra, i)));
    sk_X509_pop_free(extra, X509_free);
    PKCS12_free(bundle);
  } else {
    FILE* f = std::fopen(key_file, "r");
    if (!f || !(key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr))) die("cannot read the key");
    std::fclose(f);
    f = std::fopen(cert_file, "r");
    if (!f || !(cert = PEM_read_X509(f, nullptr, nullptr, nullptr))) die("cannot read the certificate");
    std::fclose(f);
  }
  if (chain_file) {
    FILE* f = std::fopen(chain_file, "r");
    if (!f) die(std::string("cannot open ") + chain_file);
    while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
      chain.push_back(der(c));
      X509_free(c);
    }
    ERR_clear_error();
    std::fclose(f);
  }
  FileSigner signer(key, der(cert), std::move(chain));
  X509_free(cert);
  if (floor) return floor_run(files, &signer);

  auto input = read_all(files[0], copy ? 0 : pades::kSignatureUpdateHeadroom);
  if (!input) die(std::string("cannot read ") + files[0]);

  pades::SignOptions options;
  options.signing_time = static_cast<std::int64_t>(std::time(nullptr));
  options.page = page;
  options.rect = {36, 36, 220, 60};
  options.reason = "Benchmark";

  const auto start = std::chrono::steady_clock::now();
  std::optional<Bytes> copied;
  if (copy) {
    auto signed_pdf = pades::sign_pdf(*input, signer, nullptr, options);
    if (!signed_pdf) die(signed_pdf.error().message());
    copied = std::move(*signed_pdf);
  } else if (auto signed_pdf = pades::sign_pdf_in_place(*input, signer, nullptr, options);
             !signed_pdf) {
    die(signed_pdf.error().message());
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, "%s: %.1f ms\n", copy ? "sign_pdf" : "sign_pdf_in_place",
               std::chrono::duration<double, std::milli>(elapsed).count());
  write_all(files[1], copied ? *copied : *input);
  return 0;
}
