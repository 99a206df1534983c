// The certificate reader takes bytes from the card: any input must give a value or
// Error::UnsupportedCard, without crashing, hanging or reading outside the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "dnie_core/x509.hpp"

using namespace dnie_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);

  if (auto d = x509::parse_details(in)) {
    // The certificate element is a prefix of the input and reads the same on its own.
    if (d->der.size() > size || !std::equal(d->der.begin(), d->der.end(), data)) __builtin_trap();
    auto again = x509::parse_details(d->der);
    if (!again || *again != *d) __builtin_trap();
  }
  if (auto c = x509::parse(in)) {
    auto key = x509::public_key(in);
    if (!key || key->modulus() != c->public_key.modulus() ||
        key->exponent() != c->public_key.exponent()) {
      __builtin_trap();
    }
    if (c->tbs.size() + c->signature.size() > size) __builtin_trap();
  }
  (void)x509::public_key(in);
  (void)x509::subject_key_identifier(in);
  (void)x509::authority_key_identifier(in);

  // The helpers straight on the input as well.
  (void)x509::tbs_public_key(in);
  (void)x509::validity_times(in);
  (void)x509::serial_hex(in);
  if (auto rdns = x509::name_rdns(in)) (void)x509::rfc4514(*rdns);
  if (size >= 1) {
    (void)x509::parse_time(data[0], in.subspan(1));
    (void)x509::decode_string(data[0], in.subspan(1), in);
  }
  return 0;
}
