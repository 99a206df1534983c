// Whatever document the loader accepts, the signature update is either refused with a message or
// is a file that the loader accepts again, with the input as its prefix and a /ByteRange that
// covers everything but the hole.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "pades/pdf.hpp"

namespace {

// Each input that loads gets one signature with fixed fields, and the result is judged by its
// bytes, its offsets and a second load. A broken rule goes through fail, which prints the reason
// before trapping. An input the loader refuses ends the run early.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "pdf_prepare: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const pades::ByteView pdf(data, size);
  auto doc = pades::pdf::load(pdf);
  if (!doc) return 0;

  pades::pdf::SignatureFields fields;
  static const char kStream[] = "q 0 0 0 RG 0.5 w 0.25 0.25 99.5 49.5 re S Q";
  fields.appearance.assign(kStream, kStream + sizeof kStream - 1);
  fields.date = "D:20250307090501+00'00'";
  fields.rect = {10, 10, 100, 50};
  fields.reason = "r";
  // The last byte picks page 1, 2 or 3, whether or not the document has that many: 0x05 gives 1 +
  // 5 % 3 = 3.
  fields.page = size > 0 ? 1 + data[size - 1] % 3 : 1;

  auto prepared = pades::pdf::prepare(pdf, *doc, fields);
  if (!prepared) {
    if (prepared.error().message().empty()) fail("an error without a message");
    return 0;
  }
  const pades::Bytes& out = prepared->bytes;
  // The length is compared first, so memcmp cannot read past the end of a short output.
  if (out.size() < size || (size > 0 && std::memcmp(out.data(), data, size) != 0))
    fail("the input is not a prefix of the update");
  const auto ranges = prepared->signed_ranges();
  if (prepared->contents_end - prepared->contents_start != pades::pdf::Prepared::kContentsDigits + 2 ||
      ranges[0].size() + ranges[1].size() + pades::pdf::Prepared::kContentsDigits + 2 != out.size())
    fail("the ranges do not cover the file around the hole");
  // The second range starts where the hole ends. A hole from 1000 to 1500 with 200 bytes after it
  // gives "[0 1000 1500 200]", matched with exactly these single spaces.
  const std::string range = "[0 " + std::to_string(prepared->contents_start) + ' ' +
                            std::to_string(prepared->contents_end) + ' ' +
                            std::to_string(ranges[1].size()) + ']';
  const std::string text(out.begin(), out.end());
  if (text.find("/ByteRange " + range) == std::string::npos) fail("the /ByteRange is not written");

  auto again = pades::pdf::load(out);
  if (!again) {
    std::fprintf(stderr, "%s\n", again.error().message().c_str());
    fail("the update does not load");
  }
  if (!again->pages() || again->pages()->size() != doc->pages()->size())
    fail("the update changes the page list");
  return 0;
}
