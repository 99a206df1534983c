// A time-stamp authority's answer is outside input: it comes back over the
// network from whatever the configured URL reaches. The seeds are answers of
// `openssl ts -reply` to tsa::request(kImprint, kNonce).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checks.hpp"
#include "pades/der.hpp"
#include "pades/tsa.hpp"

namespace {

namespace der = pades::der;
namespace tsa = pades::tsa;
using pades::ByteView;

constexpr std::array<std::uint8_t, 32> kImprint = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
constexpr std::array<std::uint8_t, 8> kNonce = {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88};

using fuzz::check;

bool token_text(std::string_view e) {
  constexpr std::string_view texts[] = {
      "the token is not a SignedData", "missing SignedData", "missing encapContentInfo",
      "the token does not contain a TSTInfo", "missing eContent"};
  return fuzz::der_reader_error(e) || std::find(std::begin(texts), std::end(texts), e) != std::end(texts);
}

bool response_text(std::string_view e) {
  constexpr std::string_view texts[] = {
      "missing status", "missing timeStampToken", "missing messageImprint",
      "missing hashAlgorithm", "unexpected hash algorithm", "missing hashedMessage",
      "the token is for another signature", "nonce mismatch"};
  constexpr std::string_view rejected = "the TSA rejected the request (status [";
  if (e.starts_with(rejected) && e.ends_with("])")) return true;
  return token_text(e) || std::find(std::begin(texts), std::end(texts), e) != std::end(texts);
}

void check_error(const pades::Error& e, bool (*allowed)(std::string_view)) {
  check(e.kind() == pades::Error::Kind::TsaResponse && allowed(e.text()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);

  // The input as a token on its own.
  if (auto element = der::read_exact(input, 0x30)) {
    auto fields = tsa::tst_info_fields(*element);
    if (!fields) check_error(fields.error(), token_text);
  }

  auto token = tsa::token_from_response(input, kImprint, kNonce);
  if (!token) {
    check_error(token.error(), response_text);
    return 0;
  }

  // Accepted: the token is the response's second element, copied whole, and
  // its TSTInfo carries our imprint and nonce.
  auto response = der::read_exact(input, 0x30);
  check(response.has_value());
  auto parts = der::children(response->content);
  check(parts && parts->size() >= 2);
  check(std::ranges::equal((*parts)[1].encoded, *token));
  auto own = der::read_exact(*token, 0x30);
  check(own.has_value());
  auto fields = tsa::tst_info_fields(*own);
  check(fields && fields->size() >= 6);

  // The same answer fails for any other request, by the imprint first.
  auto other_imprint = kImprint;
  other_imprint[size % other_imprint.size()] ^= 0x01;
  auto wrong = tsa::token_from_response(input, other_imprint, kNonce);
  check(!wrong && wrong.error().text() == "the token is for another signature");
  auto other_nonce = kNonce;
  other_nonce[size % other_nonce.size()] ^= 0x40;
  wrong = tsa::token_from_response(input, kImprint, other_nonce);
  check(!wrong && wrong.error().text() == "nonce mismatch");
  return 0;
}
