/*
 * Extracts the common name from an X.509 Name by walking three nested levels with der::children:
 * the sets, the attributes in each set, and each attribute's type and value. A parse failure at
 * any level discards a name already found.
 */
#include "pades/cert.hpp"

#include <algorithm>
#include <array>

#include "ovek/utf8.hpp"
#include "pades/der.hpp"

namespace pades::cert {

namespace {

// Tag and length octets are included because the match is against a whole encoded element, not its
// content.
constexpr std::array<std::uint8_t, 5> kCommonNameOid{0x06, 0x03, 0x55, 0x04, 0x03};

std::optional<std::string> decode(const der::Tlv& value) {
  switch (value.tag) {
    case 0x0C:  // UTF8String
    case 0x13:  // PrintableString
    case 0x16:  // IA5String
      return ovek::utf8::lossy(ovek::utf8::as_chars(value.content));
    case 0x1E:  // BMPString
      return ovek::utf8::from_utf16be(ovek::utf8::as_chars(value.content));
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> common_name(ByteView name_content) {
  auto rdns = der::children(name_content);
  if (!rdns) return std::nullopt;
  std::optional<std::string> name;
  for (const auto& rdn : *rdns) {
    auto attributes = der::children(rdn.content);
    if (!attributes) return std::nullopt;
    for (const auto& attribute : *attributes) {
      auto parts = der::children(attribute.content);
      if (!parts) return std::nullopt;
      if (parts->size() == 2 && std::ranges::equal((*parts)[0].encoded, kCommonNameOid)) {
        // Assigned even when decode gives nullopt, so a later attribute with an unsupported string
        // type clears an earlier name.
        name = decode((*parts)[1]);
      }
    }
  }
  return name;
}

}  // namespace pades::cert
