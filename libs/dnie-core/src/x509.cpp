#include "dnie_core/x509.hpp"

#include <openssl/bn.h>

#include <algorithm>
#include <array>
#include <memory>

#include "dnie_core/apdu.hpp"
#include "ovek/gcc_false_positives.hpp"
#include "ovek/hex.hpp"
#include "ovek/utf8.hpp"

namespace dnie_core::x509 {
namespace {

constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kBoolean = 0x01;
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
constexpr std::uint8_t kVersion = 0xA0;
constexpr std::uint8_t kExtensions = 0xA3;

constexpr std::array<std::uint8_t, 3> kKeyUsage{0x55, 0x1D, 0x0F};
constexpr std::array<std::uint8_t, 3> kSubjectKeyId{0x55, 0x1D, 0x0E};
constexpr std::array<std::uint8_t, 3> kAuthorityKeyId{0x55, 0x1D, 0x23};
constexpr std::array<std::uint8_t, 9> kRsaEncryption{0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                     0x0D, 0x01, 0x01, 0x01};
constexpr std::array<std::uint8_t, 9> kSha1WithRsa{0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                   0x0D, 0x01, 0x01, 0x05};
constexpr std::array<std::uint8_t, 9> kSha256WithRsa{0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                     0x0D, 0x01, 0x01, 0x0B};

const auto kRefused = std::unexpected(Error::UnsupportedCard);

bool equal(ByteView a, ByteView b) noexcept { return std::ranges::equal(a, b); }

// Skips an optional version element; something must follow it.
Result<ByteView> skip_version(ByteView tbs) {
  if (tbs.empty() || tbs[0] != kVersion) return tbs;
  auto rest = skip(tbs);
  if (!rest || rest->empty()) return kRefused;
  return *rest;
}

// The outer Certificate SEQUENCE and, inside it, the TBSCertificate SEQUENCE.
struct Outer {
  Taken certificate;
  Taken tbs;
};
Result<Outer> open_certificate(ByteView der, std::size_t min_tbs_content) {
  if (der.size() < 2) return kRefused;
  auto cert = take(der, kSequence);
  if (!cert || cert->content.size() < 2) return kRefused;
  auto tbs = take(cert->content, kSequence);
  if (!tbs || tbs->content.size() < min_tbs_content) return kRefused;
  return Outer{*cert, *tbs};
}

struct KeyUsage {
  bool bits[9] = {};
};

Result<KeyUsage> key_usage(ByteView extn_value) {
  auto bits = take(extn_value, kBitString);
  if (!bits || bits->content.empty() || bits->content[0] > 7) return kRefused;
  KeyUsage ku;
  const ByteView data = bits->content.subspan(1);
  if (!data.empty()) {
    for (int i = 0; i < 8; ++i) ku.bits[i] = (data[0] & (0x80 >> i)) != 0;
    if (data.size() > 1) ku.bits[8] = (data[1] & 0x80) != 0;
  }
  return ku;
}

// One Extension: its OID and extnValue content.
struct Extension {
  ByteView oid;
  ByteView value;
};
Result<Extension> read_extension(ByteView bytes, ByteView& rest) {
  auto ext = take(bytes, kSequence);
  if (!ext || ext->content.size() < 2) return kRefused;
  rest = ext->rest;
  auto oid = take(ext->content, kOid);
  if (!oid) return kRefused;
  ByteView after = oid->rest;
  if (!after.empty() && after[0] == kBoolean) {
    auto critical = take(after, kBoolean);
    if (!critical || critical->rest.empty()) return kRefused;
    after = critical->rest;
  }
  auto value = take(after, kOctetString);
  if (!value) return kRefused;
  return Extension{oid->content, value->content};
}

// Walks the elements after subjectPublicKeyInfo. For each Extension calls
// `visit(ext)`, which returns true to stop looking inside that extensions element.
template <class Visit>
Result<void> walk_extensions(ByteView elements, Visit&& visit) {
  while (!elements.empty()) {
    auto tlv = apdu::split_tlv(elements);
    if (!tlv) return kRefused;
    elements = tlv->rest;
    if (tlv->tag != kExtensions) continue;
    auto list = take(tlv->value, kSequence);
    if (!list) return kRefused;
    ByteView exts = list->content;
    while (!exts.empty()) {
      ByteView rest;
      auto ext = read_extension(exts, rest);
      if (!ext) return kRefused;
      exts = rest;
      auto stop = visit(*ext);
      if (!stop) return std::unexpected(stop.error());
      if (*stop) break;
    }
  }
  return {};
}

// Leading 0x80 bytes of an arc add nothing to its value.
ByteView trim_arc(ByteView arc) noexcept {
  while (arc.size() > 1 && arc[0] == 0x80) arc = arc.subspan(1);
  return arc;
}

// Decimal text of one base-128 arc minus `subtract` (which the caller knows not to
// exceed it); arcs wider than 63 bits go through a BIGNUM.
std::string arc_text(ByteView arc, unsigned subtract) {
  arc = trim_arc(arc);
  if (arc.size() <= 9) {
    std::uint64_t v = 0;
    for (std::uint8_t b : arc) v = v << 7 | (b & 0x7F);
    return std::to_string(v - subtract);
  }
  struct BnFree {
    void operator()(BIGNUM* b) const noexcept { BN_free(b); }
  };
  std::unique_ptr<BIGNUM, BnFree> v(BN_new());
  if (!v) return "?";
  for (std::uint8_t b : arc) {
    if (BN_lshift(v.get(), v.get(), 7) != 1 || BN_add_word(v.get(), b & 0x7F) != 1) return "?";
  }
  if (subtract != 0 && BN_sub_word(v.get(), subtract) != 1) return "?";
  char* dec = BN_bn2dec(v.get());
  if (dec == nullptr) return "?";
  std::string out(dec);
  OPENSSL_free(dec);
  return out;
}

std::string dotted(ByteView oid) {
  std::string out;
  bool first = true;
  std::size_t start = 0;
  for (std::size_t i = 0; i < oid.size(); ++i) {
    if (oid[i] & 0x80) continue;  // arc continues
    const ByteView arc = trim_arc(oid.subspan(start, i + 1 - start));
    start = i + 1;
    if (first) {
      first = false;
      // The first arc packs X.Y as 40X + Y, X at most 2.
      std::uint64_t small = 0;
      bool fits = arc.size() <= 9;
      if (fits) {
        for (std::uint8_t b : arc) small = small << 7 | (b & 0x7F);
      }
      if (fits && small < 80) {
        out = std::to_string(small / 40) + "." + std::to_string(small % 40);
      } else {
        out = "2." + arc_text(arc, 80);
      }
    } else {
      out += ".";
      out += arc_text(arc, 0);
    }
  }
  return out;
}

std::string type_name(ByteView oid) {
  if (oid.size() == 3 && oid[0] == 0x55 && oid[1] == 0x04) {
    switch (oid[2]) {
      case 3: return "CN";
      case 4: return "SN";
      case 5: return "SERIALNUMBER";
      case 6: return "C";
      case 7: return "L";
      case 8: return "ST";
      case 10: return "O";
      case 11: return "OU";
      case 42: return "GN";
      case 97: return "organizationIdentifier";
      default: break;
    }
  }
  return dotted(oid);
}

std::vector<Attribute> flatten(const RdnList& rdns) {
  std::vector<Attribute> out;
  for (const Rdn& rdn : rdns) out.insert(out.end(), rdn.begin(), rdn.end());
  return out;
}

// Two ASCII digits at `at`; -1 when either is not a digit.
int two_digits(ByteView s, std::size_t at) noexcept {
  const std::uint8_t a = s[at], b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

}  // namespace

// ---- element walk

Result<Taken> take(ByteView bytes, std::uint8_t tag) {
  auto tlv = apdu::split_tlv(bytes);
  if (!tlv || tlv->tag != tag) return kRefused;
  return Taken{tlv->value, tlv->element, tlv->rest};
}

Result<ByteView> skip(ByteView bytes) {
  auto tlv = apdu::split_tlv(bytes);
  if (!tlv) return kRefused;
  return tlv->rest;
}

// ---- certificate

Result<CertificateDetails> parse_details(ByteView der) {
  auto outer = open_certificate(der, 1);
  if (!outer) return std::unexpected(outer.error());
  auto fields = skip_version(outer->tbs.content);
  if (!fields) return std::unexpected(fields.error());

  auto serial = take(*fields, kInteger);
  if (!serial) return kRefused;
  auto after_alg = skip(serial->rest);
  if (!after_alg || after_alg->size() < 2) return kRefused;
  auto issuer = take(*after_alg, kSequence);
  if (!issuer || issuer->rest.size() < 2) return kRefused;
  auto validity = take(issuer->rest, kSequence);
  if (!validity) return kRefused;
  auto subject = take(validity->rest, kSequence);
  if (!subject) return kRefused;
  auto after_spki = skip(subject->rest);
  if (!after_spki) return kRefused;

  CertificateDetails d;
  auto walked = walk_extensions(*after_spki, [&](const Extension& ext) -> Result<bool> {
    if (!equal(ext.oid, kKeyUsage)) return false;
    auto ku = key_usage(ext.value);
    if (!ku) return std::unexpected(ku.error());
    bool* flags[9] = {&d.digital_signature, &d.non_repudiation, &d.key_encipherment,
                      &d.data_encipherment, &d.key_agreement,   &d.key_cert_sign,
                      &d.crl_sign,          &d.encipher_only,   &d.decipher_only};
    for (int i = 0; i < 9; ++i) *flags[i] = ku->bits[i];
    return true;
  });
  if (!walked) return std::unexpected(walked.error());

  auto times = validity_times(validity->content);
  if (!times) return std::unexpected(times.error());
  auto subject_rdns = name_rdns(subject->content);
  if (!subject_rdns) return std::unexpected(subject_rdns.error());
  auto issuer_rdns = name_rdns(issuer->content);
  if (!issuer_rdns) return std::unexpected(issuer_rdns.error());
  auto serial_text = serial_hex(serial->content);
  if (!serial_text) return std::unexpected(serial_text.error());

  d.der.assign(outer->certificate.element.begin(), outer->certificate.element.end());
  d.subject = rfc4514(*subject_rdns);
  d.issuer = rfc4514(*issuer_rdns);
  d.subject_attributes = flatten(*subject_rdns);
  d.issuer_attributes = flatten(*issuer_rdns);
  d.serial = std::move(*serial_text);
  d.not_before = times->first;
  d.not_after = times->second;
  return d;
}

Result<ComponentCertificate> parse(ByteView der) {
  if (der.size() < 2) return kRefused;
  auto cert = take(der, kSequence);
  if (!cert || cert->content.size() < 2) return kRefused;
  auto tbs = take(cert->content, kSequence);
  if (!tbs || tbs->rest.empty()) return kRefused;
  auto alg = take(tbs->rest, kSequence);
  if (!alg || alg->rest.empty()) return kRefused;
  auto sig = take(alg->rest, kBitString);
  if (!sig) return kRefused;

  if (alg->content.size() < 2) return kRefused;
  auto oid = take(alg->content, kOid);
  if (!oid) return kRefused;
  bool sha256 = false;
  if (equal(oid->content, kSha256WithRsa)) {
    sha256 = true;
  } else if (!equal(oid->content, kSha1WithRsa)) {
    return kRefused;
  }
  if (sig->content.empty() || sig->content[0] != 0) return kRefused;

  auto key = tbs_public_key(tbs->content);
  if (!key) return std::unexpected(key.error());
  const ByteView signature = sig->content.subspan(1);
  return ComponentCertificate{Bytes(tbs->element.begin(), tbs->element.end()),
                              Bytes(signature.begin(), signature.end()), std::move(*key), sha256};
}

Result<crypto::RsaPublicKey> public_key(ByteView der) {
  auto outer = open_certificate(der, 0);
  if (!outer) return std::unexpected(outer.error());
  return tbs_public_key(outer->tbs.content);
}

Result<crypto::RsaPublicKey> tbs_public_key(ByteView tbs) {
  auto fields = skip_version(tbs);
  if (!fields) return std::unexpected(fields.error());
  ByteView rest = *fields;
  for (int i = 0; i < 5; ++i) {
    auto next = skip(rest);
    if (!next || next->size() < 2) return kRefused;
    rest = *next;
  }
  auto spki = take(rest, kSequence);
  if (!spki || spki->content.size() < 2) return kRefused;
  auto alg = take(spki->content, kSequence);
  if (!alg || alg->content.size() < 2) return kRefused;
  auto oid = take(alg->content, kOid);
  if (!oid || !equal(oid->content, kRsaEncryption)) return kRefused;
  auto bits = take(alg->rest, kBitString);
  if (!bits || bits->content.empty() || bits->content[0] != 0) return kRefused;
  auto rsa_key = take(bits->content.subspan(1), kSequence);
  if (!rsa_key) return kRefused;
  auto modulus = take(rsa_key->content, kInteger);
  if (!modulus) return kRefused;
  auto exponent = take(modulus->rest, kInteger);
  if (!exponent) return kRefused;
  return crypto::RsaPublicKey::from_be(modulus->content, exponent->content);
}

// ---- time

Result<std::pair<std::int64_t, std::int64_t>> validity_times(ByteView validity) {
  auto first = apdu::split_tlv(validity);
  if (!first || first->rest.empty()) return kRefused;
  auto second = apdu::split_tlv(first->rest);
  if (!second) return kRefused;
  auto not_before = parse_time(first->tag, first->value);
  if (!not_before) return std::unexpected(not_before.error());
  auto not_after = parse_time(second->tag, second->value);
  if (!not_after) return std::unexpected(not_after.error());
  return std::pair{*not_before, *not_after};
}

Result<std::int64_t> parse_time(std::uint8_t tag, ByteView content) {
  std::int64_t year;
  std::size_t at;
  if (tag == 0x17 && content.size() == 13) {
    const int yy = two_digits(content, 0);
    if (yy < 0) return kRefused;
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    at = 2;
  } else if (tag == 0x18 && content.size() == 15) {
    const int hi = two_digits(content, 0), lo = two_digits(content, 2);
    if (hi < 0 || lo < 0) return kRefused;
    year = hi * 100 + lo;
    at = 4;
  } else {
    return kRefused;
  }
  int v[5];
  for (int i = 0; i < 5; ++i) {
    v[i] = two_digits(content, at + 2 * i);
    if (v[i] < 0) return kRefused;
  }
  if (content.back() != 'Z') return kRefused;
  const auto [month, day, hour, minute, second] = v;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return kRefused;
  }
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second;
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept {
  // Years start in March so that the leap day is the last day of a year.
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;                                        // [0, 399]
  const std::int64_t mp = (static_cast<std::int64_t>(month) + 9) % 12;           // March = 0
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(day) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// ---- extensions

Result<std::optional<Bytes>> extension_value(ByteView der, std::span<const std::uint8_t, 3> oid) {
  auto outer = open_certificate(der, 1);
  if (!outer) return std::unexpected(outer.error());
  auto fields = skip_version(outer->tbs.content);
  if (!fields) return std::unexpected(fields.error());
  ByteView rest = *fields;
  for (int i = 0; i < 6; ++i) {
    auto next = skip(rest);
    if (!next || (i < 5 && next->size() < 2)) return kRefused;
    rest = *next;
  }
  std::optional<Bytes> found;
  auto walked = walk_extensions(rest, [&](const Extension& ext) -> Result<bool> {
    if (equal(ext.oid, oid)) {
      found.emplace(ext.value.begin(), ext.value.end());
      return true;
    }
    if (equal(ext.oid, kKeyUsage)) {
      // Checked as parse_details checks it, but the search goes on past it.
      auto ku = key_usage(ext.value);
      if (!ku) return std::unexpected(ku.error());
    }
    return false;
  });
  if (!walked) return std::unexpected(walked.error());
  return found;
}

Result<std::optional<Bytes>> subject_key_identifier(ByteView der) {
  auto value = extension_value(der, kSubjectKeyId);
  if (!value || !*value) return value;
  auto id = take(**value, kOctetString);
  if (!id) return kRefused;
  return Bytes(id->content.begin(), id->content.end());
}

Result<std::optional<Bytes>> authority_key_identifier(ByteView der) {
  auto value = extension_value(der, kAuthorityKeyId);
  if (!value || !*value) return value;
  auto seq = take(**value, kSequence);
  if (!seq) return kRefused;
  auto first = apdu::split_tlv(seq->content);
  if (!first || first->tag != 0x80) return std::optional<Bytes>{};
  return Bytes(first->value.begin(), first->value.end());
}

// ---- texts

Result<std::string> serial_hex(ByteView content) {
  if (content.empty()) return kRefused;
  std::size_t start = 0;
  while (start + 1 < content.size() && content[start] == 0x00) ++start;
  return hex_upper(content.subspan(start));
}

std::string hex_upper(ByteView bytes) { return ovek::hex::upper(bytes); }

Result<RdnList> name_rdns(ByteView name) {
  RdnList rdns;
  while (!name.empty()) {
    auto set = take(name, kSet);
    if (!set || set->content.size() == 1) return kRefused;
    name = set->rest;
    Rdn rdn;
    ByteView pairs = set->content;
    while (!pairs.empty()) {
      auto atv = take(pairs, kSequence);
      if (!atv || atv->content.size() < 2) return kRefused;
      pairs = atv->rest;
      auto oid = take(atv->content, kOid);
      if (!oid) return kRefused;
      auto value = apdu::split_tlv(oid->rest);
      if (!value) return kRefused;
      auto text = decode_string(value->tag, value->value, value->element);
      if (!text) return std::unexpected(text.error());
      rdn.emplace_back(type_name(oid->content), std::move(*text));
    }
    rdns.push_back(std::move(rdn));
  }
  return rdns;
}

std::string rfc4514(const RdnList& rdns) {
  std::string out;
  for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
    if (it != rdns.rbegin()) out += ", ";
    for (std::size_t i = 0; i < it->size(); ++i) {
      if (i != 0) out += "+";
      out += (*it)[i].first;
      out += "=";
      out += (*it)[i].second;
    }
  }
  return out;
}

Result<std::string> decode_string(std::uint8_t tag, ByteView content, ByteView element) {
  switch (tag) {
    case 0x0C:  // UTF8String
    case 0x12:  // NumericString
    case 0x13:  // PrintableString
    case 0x16:  // IA5String
      if (!ovek::utf8::valid(ovek::utf8::as_chars(content))) return kRefused;
      return std::string(content.begin(), content.end());
    case 0x14: {  // TeletexString, read as ISO 8859-1
      std::string out;
      for (std::uint8_t b : content) ovek::utf8::append(out, b);
      return out;
    }
    case 0x1E: {  // BMPString: UTF-16 big-endian
      if (content.size() % 2 != 0) return kRefused;
      std::string out;
      for (std::size_t i = 0; i < content.size(); i += 2) {
        std::uint32_t unit = static_cast<std::uint32_t>(content[i]) << 8 | content[i + 1];
        if (unit >= 0xDC00 && unit <= 0xDFFF) return kRefused;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (i + 3 >= content.size()) return kRefused;
          const std::uint32_t low = static_cast<std::uint32_t>(content[i + 2]) << 8 | content[i + 3];
          if (low < 0xDC00 || low > 0xDFFF) return kRefused;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          i += 2;
        }
        ovek::utf8::append(out, unit);
      }
      return out;
    }
    default:
      OVEK_GCC_NO_WRESTRICT(return "#" + hex_upper(element);)  // GCC 12 false positive (ovek/gcc_false_positives.hpp)
  }
}

}  // namespace dnie_core::x509
