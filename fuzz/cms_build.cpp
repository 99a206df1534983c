// The CMS builder with a certificate, a chain and a time-stamp token from the fuzzer: when the
// pieces are each one well-formed DER element, the SignedData must be well-formed DER whose certificate set
// holds the signer's certificate and every other chain entry, and whose signer info carries the
// token. OpenSSL must read it whenever the certificates themselves are ones it reads.
#include <openssl/cms.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "certificate_fields.hpp"
#include "pades/cms.hpp"
#include "pades/der.hpp"

namespace {

using pades::Bytes;
using pades::ByteView;

// Parts split by a two-byte big-endian length each.
std::vector<ByteView> parts(ByteView in, std::size_t most) {
  std::vector<ByteView> out;
  while (in.size() >= 2 && out.size() < most) {
    const std::size_t n = std::min<std::size_t>((in[0] << 8) | in[1], in.size() - 2);
    out.push_back(in.subspan(2, n));
    in = in.subspan(2 + n);
  }
  return out;
}

bool one_element(ByteView v) {
  if (v.empty()) return false;
  return pades::der::read_exact(v, v[0]).has_value();
}

// Every element, recursively, is well formed and fills its parent exactly.
bool well_formed(ByteView v, int depth) {
  if (depth > 64) return true;
  auto items = pades::der::children(v);
  if (!items) return false;
  for (const auto& t : *items)
    if ((t.tag & 0x20) && !well_formed(t.content, depth + 1)) return false;
  return true;
}

bool contains(ByteView hay, ByteView needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

bool openssl_reads_certificate(ByteView der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  const bool ok = x && p == der.data() + der.size();
  X509_free(x);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 33) return 0;
  const ByteView digest(data, 32);
  const std::uint8_t flags = data[32];
  auto p = parts(ByteView(data + 33, size - 33), 6);
  if (p.size() < 2) return 0;
  const ByteView certificate = p[0];
  const ByteView signature = p[1];
  const std::optional<ByteView> token =
      (flags & 1) && p.size() > 2 ? std::optional(p[2]) : std::nullopt;
  std::vector<Bytes> chain;
  for (std::size_t i = token ? 3 : 2; i < p.size(); ++i) chain.emplace_back(p[i].begin(), p[i].end());
  if (flags & 2) chain.emplace_back(certificate.begin(), certificate.end());

  const auto fields = pades::internal::certificate_fields(certificate);
  if (!fields) return 0;
  const Bytes attributes = pades::cms::signed_attributes(digest, certificate, *fields);
  const Bytes cms = pades::cms::signed_data(attributes, signature, certificate, chain, *fields, token);

  // Pieces that are well-formed DER themselves, all the way down.
  auto whole = [](ByteView v) { return one_element(v) && well_formed(v, 0); };
  const bool elements = whole(certificate) &&
                        std::all_of(chain.begin(), chain.end(), [&](const Bytes& c) { return whole(c); }) &&
                        (!token || whole(*token));
  if (!elements) return 0;
  if (!well_formed(attributes, 0)) __builtin_trap();
  if (!well_formed(cms, 0) || !pades::der::read_exact(cms, 0x30)) __builtin_trap();
  if (!contains(cms, certificate)) __builtin_trap();
  for (const auto& c : chain)
    if (!contains(cms, c)) __builtin_trap();
  if (token && !contains(cms, *token)) __builtin_trap();

  const bool certificates_read =
      openssl_reads_certificate(certificate) &&
      std::all_of(chain.begin(), chain.end(), [](const Bytes& c) { return openssl_reads_certificate(c); });
  if (certificates_read && !token) {
    const unsigned char* q = cms.data();
    CMS_ContentInfo* ci = d2i_CMS_ContentInfo(nullptr, &q, static_cast<long>(cms.size()));
    if (!ci) __builtin_trap();
    CMS_ContentInfo_free(ci);
  }
  return 0;
}
