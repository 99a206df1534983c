#include "pades/cert.hpp"

#include <algorithm>
#include <array>

#include "pades/der.hpp"

namespace pades::cert {

namespace {

constexpr std::array<std::uint8_t, 5> kCommonNameOid{0x06, 0x03, 0x55, 0x04, 0x03};

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// UTF-8 with each maximal invalid subsequence replaced by one U+FFFD, the
// usual "lossy" decoding (Unicode's recommended practice).
std::string utf8_lossy(ByteView in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t b = in[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second octet
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= need && i + j < in.size(); ++j) {
      const std::uint8_t c = in[i + j];
      const std::uint8_t min = j == 1 ? lo : 0x80;
      const std::uint8_t max = j == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
    }
    if (j == need + 1) {
      out.append(reinterpret_cast<const char*>(in.data() + i), need + 1);
    } else {
      append_utf8(out, kReplacement);
    }
    i += j;
  }
  return out;
}

// UTF-16 big-endian in whole two-octet units; unpaired surrogates become U+FFFD.
std::string utf16be_lossy(ByteView in) {
  std::string out;
  const std::size_t units = in.size() / 2;
  auto unit = [&](std::size_t k) -> char32_t {
    return static_cast<char32_t>((in[2 * k] << 8) | in[2 * k + 1]);
  };
  for (std::size_t k = 0; k < units; ++k) {
    const char32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const char32_t v = unit(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++k;
        continue;
      }
    }
    append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
  }
  return out;
}

std::optional<std::string> decode(const der::Tlv& value) {
  switch (value.tag) {
    case 0x0C:  // UTF8String
    case 0x13:  // PrintableString
    case 0x16:  // IA5String
      return utf8_lossy(value.content);
    case 0x1E:  // BMPString
      return utf16be_lossy(value.content);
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
        name = decode((*parts)[1]);
      }
    }
  }
  return name;
}

}  // namespace pades::cert
