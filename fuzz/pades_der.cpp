// The DER readers split certificates and time-stamp responses that come from
// outside: a signer's keychain and a time-stamp authority.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "checks.hpp"
#include "pades/cert.hpp"
#include "pades/der.hpp"

namespace {

namespace der = pades::der;
using pades::ByteView;

using fuzz::check;

// Splits data, checks that the elements tile it exactly, and descends into
// constructed elements.
void walk(ByteView data, int depth) {
  auto list = der::children(data);
  if (!data.empty()) {
    // read_exact agrees with children on the first element.
    auto one = der::read_exact(data, data[0]);
    if (one) {
      check(list && list->size() == 1 && one->encoded.data() == data.data() &&
            one->encoded.size() == data.size());
    } else if (one.error() == "trailing data") {
      check(!list || list->size() > 1);
    } else {
      check(!list && one.error() == list.error());
    }
  }
  if (!list) {
    check(fuzz::der_reader_error(list.error()));
    return;
  }
  const std::uint8_t* at = data.data();
  for (const auto& e : *list) {
    check(e.encoded.data() == at);
    check(e.encoded.size() >= 2 && e.encoded[0] == e.tag && (e.tag & 0x1F) != 0x1F);
    check(e.content.data() + e.content.size() == e.encoded.data() + e.encoded.size());
    const std::size_t header = e.encoded.size() - e.content.size();
    check(header >= 2 && header <= 6);
    // Re-encoding reproduces the element unless its length form was not minimal
    // (a non-minimal form is always longer).
    const auto again = der::tlv(e.tag, e.content);
    check(again.size() <= e.encoded.size());
    if (again.size() == e.encoded.size()) {
      check(std::equal(again.begin(), again.end(), e.encoded.begin(), e.encoded.end()));
    }
    at += e.encoded.size();
    if ((e.tag & 0x20) != 0 && depth < 16) walk(e.content, depth + 1);
  }
  check(at == data.data() + data.size());

  // The SET writer keeps every element and sorts them.
  std::vector<ByteView> views;
  for (const auto& e : *list) views.push_back(e.encoded);
  const auto set = der::set_of(views);
  auto back = der::read_exact(set, 0x31);
  check(back.has_value());
  auto members = der::children(back->content);
  check(members && members->size() == views.size());
  for (std::size_t i = 1; i < members->size(); ++i) {
    const auto a = (*members)[i - 1].encoded, b = (*members)[i].encoded;
    check(!std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  walk(input, 0);

  (void)pades::cert::common_name(input);

  // Any magnitude gives a minimal non-negative INTEGER.
  const auto integer = der::unsigned_integer(input);
  auto i = der::read_exact(integer, 0x02);
  check(i && !i->content.empty() && i->content[0] < 0x80);
  check(i->content.size() == 1 || i->content[0] != 0 || i->content[1] >= 0x80);
  return 0;
}
