// The card's PKCS#15 files, certificate files and FCIs are whatever the inserted card returns.
// Every parser runs over the whole input; then the input is played as the card's answers to a
// full certificate read.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "checks.hpp"
#include "dnie_core/certificate_files.hpp"
#include "dnie_core/secure_channel.hpp"
#include "dnie_core/x509.hpp"

namespace {

using namespace dnie_core;

using fuzz::check;

bool valid(const certificates::FilePath& p) {
  return !p.path.empty() &&
         (!p.range || (p.range->index <= 0xFFFFFF && p.range->length <= 0xFFFFFF));
}

// Replies are taken from the input: a length byte, then that many bytes.
class InputCard final : public transport::CardTransport {
 public:
  explicit InputCard(ByteView input) : input_(input) {}
  Result<Bytes> transmit(ByteView) override {
    if (input_.empty() || ++count_ > 4096) return std::unexpected(Error::NoCard);
    const std::size_t n = std::min<std::size_t>(input_[0], input_.size() - 1);
    Bytes reply(input_.begin() + 1, input_.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    input_ = input_.subspan(1 + n);
    return reply;
  }

 private:
  ByteView input_;
  std::size_t count_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);

  if (auto rs = certificates::records(input)) {
    for (const auto& r : *rs) {
      check(r.content.data() >= data && r.content.data() + r.content.size() <= data + size);
    }
  }
  if (auto p = certificates::parse_path(input)) check(valid(*p));
  if (auto ps = certificates::odf_cdf_paths(input)) {
    for (const auto& p : *ps) check(valid(p));
  }
  if (auto ps = certificates::cdf_certificate_paths(input)) {
    for (const auto& p : *ps) check(valid(p));
  }
  if (auto n = secure_channel::file_size(input)) check(*n >= 1 && *n <= 8192);

  // Whatever certificate a file holds, plain or compressed, reads back the same as plain DER.
  if (auto details = certificates::certificate_details(input)) {
    auto again = x509::parse_details(details->der);
    check(again && *again == *details);
  }
  const auto kind = certificates::certificate_kind(input);
  const auto summary = certificates::certificate_summary(input);
  if (summary) check(kind == summary->kind && !summary->name.empty());

  InputCard card(input);
  if (auto cert = certificates::read_certificate(card, types::KeyKind::Signing)) {
    check(cert->non_repudiation && !cert->key_cert_sign);
  }
  return 0;
}
