/*
 * Finds the holder's certificate for a given key by walking the card's PKCS#15 structures: the ODF
 * names the certificate directories, these name the certificate files, and each file is read,
 * unpacked if compressed and parsed. Key usage bits then decide which certificate belongs to which
 * key. Structures that do not parse as expected end the search with UnsupportedCard, while
 * transport errors are passed on as they are. The last functions classify and summarise a
 * certificate already at hand, without a card.
 */
#include "dnie_core/certificate_files.hpp"

#include <zlib.h>

#include <ostream>
#include <span>
#include <string_view>

#include "dnie_core/apdu.hpp"
#include "dnie_core/secure_channel.hpp"
#include "ovek/utf8.hpp"

namespace dnie_core::certificates {

namespace {

using types::KeyKind;

constexpr FileId kMasterFile{0x3F, 0x00};
constexpr FileId kOdf{0x50, 0x31};
// READ BINARY of certificate and directory files asks for at most this much at a time.
constexpr std::uint8_t kMaxLe = 223;
// Upper limit for the announced size of an inflated certificate, so a header read from the card
// cannot ask for a huge buffer.
constexpr std::size_t kMaxCertificateSize = 8192;

constexpr std::array<std::uint8_t, 7> kSelectMasterFile{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
// SELECT by name of the application A0 00 00 00 63 "PKCS-15".
constexpr std::array<std::uint8_t, 17> kSelectPkcs15{0x00, 0xA4, 0x04, 0x00, 0x0C, 0xA0,
                                                     0x00, 0x00, 0x00, 0x63, 0x50, 0x4B,
                                                     0x43, 0x53, 0x2D, 0x31, 0x35};

std::unexpected<Error> unsupported() { return std::unexpected(Error::UnsupportedCard); }

// Drops the FCI and keeps just success or failure. A refusal by the card becomes UnsupportedCard,
// but a transport error keeps its own code, so callers can tell a lost channel from a card with
// other contents.
Result<void> select(transport::CardTransport& channel, ByteView command) {
  auto reply = apdu::transmit_with_get_response(channel, command);
  if (!reply) return std::unexpected(reply.error());
  if (auto ok = secure_channel::expect_ok(*reply, Error::UnsupportedCard); !ok) {
    return std::unexpected(ok.error());
  }
  return {};
}

// Selects by identifier relative to the current directory, so the parent must have been selected
// just before.
Result<void> select_child(transport::CardTransport& channel, FileId id) {
  const std::array<std::uint8_t, 7> command{0x00, 0xA4, 0x00, 0x00, 0x02, id[0], id[1]};
  return select(channel, command);
}

// An element that must parse; its rest must hold at least 2 more bytes.
std::optional<apdu::Tlv> element_followed(ByteView bytes) {
  // The two bytes required are the smallest possible next element, a tag and a length, which lets
  // callers look at rest[0] without a further check.
  auto tlv = apdu::split_tlv(bytes);
  if (!tlv || tlv->rest.size() < 2) return std::nullopt;
  return tlv;
}

// Unsigned big-endian value of an INTEGER or [0] content of 1 to 3 bytes.
std::optional<std::uint32_t> small_unsigned(ByteView content) {
  // Three bytes at most keep the value below 2^24. The top bit is not taken as a sign: 04 00 gives
  // 1024 and 80 gives 128.
  if (content.empty() || content.size() > 3) return std::nullopt;
  std::uint32_t value = 0;
  for (std::uint8_t b : content) value = value << 8 | b;
  return value;
}

// Inflates a zlib stream that must end having produced exactly `expected` bytes.
std::optional<Bytes> inflate_exact(ByteView compressed, std::size_t expected) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  // One spare byte tells a stream that would produce more than announced.
  Bytes out(expected + 1);
  // The cast is there because zlib declares next_in without const by default; inflate only reads
  // from it.
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&stream, Z_FINISH);
  const std::size_t produced = stream.total_out;
  // Called before the result is judged, so zlib's state is released on failure as well.
  inflateEnd(&stream);
  if (rc != Z_STREAM_END || produced != expected) return std::nullopt;
  out.resize(expected);
  return out;
}

// Needs at least 4 bytes. The casts come before the shifts because a byte promoted to int could
// overflow when shifted by 24.
std::uint32_t le32(ByteView b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// CA certificates match neither key. A certificate with both digital_signature and non_repudiation
// counts as Signing only, so no certificate can match both kinds.
bool matches(const x509::CertificateDetails& d, KeyKind kind) {
  if (d.key_cert_sign) return false;
  if (kind == KeyKind::Signing) return d.non_repudiation;
  return d.digital_signature && !d.non_repudiation;
}

const std::string* first_attribute(const std::vector<x509::Attribute>& attributes,
                                   std::string_view type) {
  for (const auto& [t, value] : attributes) {
    if (t == type) return &value;
  }
  return nullptr;
}

// A missing attribute and a blank one both come back empty, so callers need one test to move on to
// their next choice.
std::string_view trimmed_attribute(const std::vector<x509::Attribute>& attributes,
                                   std::string_view type) {
  const std::string* value = first_attribute(attributes, type);
  return value ? ovek::utf8::trim(*value) : std::string_view();
}

// Turns "SURNAMES, FORENAME (PURPOSE)" into "FORENAME SURNAMES". Without a usable comma it falls
// back to the GN and SN attributes, then to the common name as it stands, and gives nothing if
// that is empty too.
std::optional<std::string> holder_name(const std::vector<x509::Attribute>& subject) {
  // DNIe common names read "SURNAMES, FORENAME (PURPOSE)".
  std::string_view candidate = trimmed_attribute(subject, "CN");
  if (candidate.ends_with(')')) {
    // Searching from the end removes only the last bracketed part; earlier brackets stay in the
    // name.
    if (const auto cut = candidate.rfind(" ("); cut != std::string_view::npos) {
      candidate = ovek::utf8::trim_end(candidate.substr(0, cut));
    }
  }
  if (const auto comma = candidate.find(','); comma != std::string_view::npos) {
    const std::string_view surnames = ovek::utf8::trim(candidate.substr(0, comma));
    const std::string_view forename = ovek::utf8::trim(candidate.substr(comma + 1));
    if (!surnames.empty() && !forename.empty()) {
      return std::string(forename) + " " + std::string(surnames);
    }
  }
  const std::string_view given = trimmed_attribute(subject, "GN");
  const std::string_view surname = trimmed_attribute(subject, "SN");
  if (!given.empty() && !surname.empty()) return std::string(given) + " " + std::string(surname);
  if (candidate.empty()) return std::nullopt;
  return std::string(candidate);
}

// Prefers the organisation, then the common name, then the full issuer string, so a certificate
// lacking both attributes still gets a text.
std::string issuer_name(const x509::CertificateDetails& d) {
  if (auto o = trimmed_attribute(d.issuer_attributes, "O"); !o.empty()) return std::string(o);
  if (auto cn = trimmed_attribute(d.issuer_attributes, "CN"); !cn.empty()) return std::string(cn);
  return d.issuer;
}

}  // namespace

// Leaves out the holder and issuer names and marks the omission with "..", so printing a summary
// does not reveal whose certificate it is.
std::string debug_text(const CertificateSummary& s) {
  return "CertificateSummary { kind: " + types::debug_text(s.kind) +
         ", not_before: " + std::to_string(s.not_before) +
         ", not_after: " + std::to_string(s.not_after) + ", .. }";
}

std::ostream& operator<<(std::ostream& os, const CertificateSummary& s) {
  return os << debug_text(s);
}

// Splits a directory file into its top-level elements. A tag byte of 00 or FF ends the list
// without error, since files may be padded after the last record; an empty file gives an empty
// list.
Result<std::vector<Record>> records(ByteView bytes) {
  std::vector<Record> out;
  while (!bytes.empty() && bytes[0] != 0x00 && bytes[0] != 0xFF) {
    const auto tlv = apdu::split_tlv(bytes);
    if (!tlv) return unsupported();
    out.push_back({tlv->tag, tlv->value});
    bytes = tlv->rest;
  }
  return out;
}

// Takes the content of a path SEQUENCE: file identifiers, then optionally an index and a length.
// For example, 04 04 60 81 70 04 02 01 00 80 02 04 00 gives the path 6081/7004 with index 0 and
// length 1024.
Result<FilePath> parse_path(ByteView content) {
  const auto ids = apdu::split_tlv(content);
  // Identifiers are two bytes each, so an odd length cannot be a path.
  if (!ids || ids->tag != 0x04 || ids->value.empty() || ids->value.size() % 2 != 0) {
    return unsupported();
  }
  FilePath out;
  for (std::size_t i = 0; i < ids->value.size(); i += 2) {
    out.path.push_back({ids->value[i], ids->value[i + 1]});
  }
  if (ids->rest.empty()) return out;

  const auto index = apdu::split_tlv(ids->rest);
  // Index and length come as a pair: once anything follows the identifiers, both must be present
  // and in this order.
  if (!index || index->tag != 0x02) return unsupported();
  const auto length = apdu::split_tlv(index->rest);
  if (!length || length->tag != 0x80) return unsupported();
  const auto index_value = small_unsigned(index->value);
  const auto length_value = small_unsigned(length->value);
  if (!index_value || !length_value) return unsupported();
  out.range = FilePath::Range{*index_value, *length_value};
  return out;
}

// An ODF without an A4 entry is no error here; the list is empty and read_certificate then fails
// for want of a certificate.
Result<std::vector<FilePath>> odf_cdf_paths(ByteView odf) {
  auto all = records(odf);
  if (!all) return std::unexpected(all.error());
  std::vector<FilePath> out;
  for (const Record& r : *all) {
    // A4 is the certificates choice; trusted (A5) and useful (A6) certificates are not the
    // holder's.
    if (r.tag != 0xA4) continue;
    if (r.content.size() < 2) return unsupported();
    const auto path = apdu::split_tlv(r.content);
    if (!path || path->tag != 0x30) return unsupported();
    auto parsed = parse_path(path->value);
    if (!parsed) return std::unexpected(parsed.error());
    out.push_back(std::move(*parsed));
  }
  return out;
}

// Descends in each certificate record through A1 and a SEQUENCE to the path of the certificate
// file. Records with another tag are skipped, but one malformed certificate record fails the whole
// directory.
Result<std::vector<FilePath>> cdf_certificate_paths(ByteView cdf) {
  auto all = records(cdf);
  if (!all) return std::unexpected(all.error());
  std::vector<FilePath> out;
  for (const Record& r : *all) {
    if (r.tag != 0x30) continue;
    if (r.content.size() < 2) return unsupported();
    // commonObjectAttributes, then classAttributes, each of any tag.
    const auto common = element_followed(r.content);
    if (!common) return unsupported();
    const auto class_attributes = element_followed(common->rest);
    if (!class_attributes) return unsupported();
    ByteView rest = class_attributes->rest;
    // This element is optional, so it is stepped over only when its tag is there; what follows
    // must be A1 either way.
    if (rest[0] == 0xA0) {  // subClassAttributes
      const auto sub_class = element_followed(rest);
      if (!sub_class) return unsupported();
      rest = sub_class->rest;
    }
    const auto type_attributes = apdu::split_tlv(rest);
    if (!type_attributes || type_attributes->tag != 0xA1 || type_attributes->value.size() < 2) {
      return unsupported();
    }
    const auto x509_attributes = apdu::split_tlv(type_attributes->value);
    if (!x509_attributes || x509_attributes->tag != 0x30 || x509_attributes->value.size() < 2) {
      return unsupported();
    }
    const auto value = apdu::split_tlv(x509_attributes->value);
    if (!value || value->tag != 0x30) return unsupported();
    auto parsed = parse_path(value->value);
    if (!parsed) return std::unexpected(parsed.error());
    out.push_back(std::move(*parsed));
  }
  return out;
}

// Reads one file, or the slice of it that the path's range names. It starts each time from the
// master file or the PKCS-15 application, so the result does not depend on what an earlier call
// left selected. A path beginning with 3F 00 is absolute whatever from_master_file says.
Result<Bytes> read_path(transport::CardTransport& channel, const FilePath& file_path,
                        bool from_master_file) {
  std::span<const FileId> ids(file_path.path);
  // Malformed paths are refused before anything is sent.
  if (ids.empty()) return unsupported();
  const bool absolute = ids.front() == kMasterFile;
  if (absolute) {
    if (ids.size() == 1) return unsupported();
    // The master file is selected by its own command below, so its identifier must not be sent
    // again as a child.
    ids = ids.subspan(1);
  }
  if (auto ok = select(channel, absolute || from_master_file ? ByteView(kSelectMasterFile)
                                                             : ByteView(kSelectPkcs15));
      !ok) {
    return std::unexpected(ok.error());
  }
  // The last identifier is left out because read_file selects that file itself.
  for (const FileId& directory : ids.first(ids.size() - 1)) {
    if (auto ok = select_child(channel, directory); !ok) return std::unexpected(ok.error());
  }

  std::optional<std::size_t> cap;
  if (file_path.range) {
    // Reading starts at offset 0, so the cap must cover the skipped part too: index 4 and length
    // 100 read up to 104 bytes and return the last 100. Both values are below 2^24, so the sum
    // cannot overflow.
    cap = std::size_t{file_path.range->index} + file_path.range->length;
  }
  auto bytes = secure_channel::read_file(channel, ids.back(), kMaxLe, cap);
  if (!bytes || !file_path.range) return bytes;
  const std::size_t begin = file_path.range->index;
  const std::size_t end = *cap;
  // The file may end before the cap; a partial slice is refused instead of returned.
  if (end > bytes->size()) return unsupported();
  return Bytes(bytes->begin() + static_cast<std::ptrdiff_t>(begin),
               bytes->begin() + static_cast<std::ptrdiff_t>(end));
}

// Accepts a plain certificate or a compressed one with an 8-byte header: inflated size, then
// compressed size, both little-endian. A header of E8 03 00 00 58 02 00 00 announces 1000 bytes
// packed into 600.
Result<x509::CertificateDetails> certificate_details(ByteView bytes) {
  if (auto plain = x509::parse_details(bytes)) return plain;
  if (bytes.size() < 8) return unsupported();
  const std::uint32_t uncompressed = le32(bytes.first(4));
  const std::uint32_t compressed = le32(bytes.subspan(4, 4));
  if (uncompressed < 1 || uncompressed > kMaxCertificateSize) return unsupported();
  // The subtraction relies on the 8-byte check above. The compressed size may be less than what
  // remains, in which case the bytes after it are ignored.
  if (compressed < 1 || compressed > bytes.size() - 8) return unsupported();
  const auto inflated = inflate_exact(bytes.subspan(8, compressed), uncompressed);
  if (!inflated) return unsupported();
  return x509::parse_details(*inflated);
}

// Reads every listed certificate, even after a match, so that a second candidate is noticed. A
// single file that cannot be read or parsed fails the call, even if it belongs to the other key.
Result<types::Certificate> read_certificate(transport::CardTransport& channel, KeyKind kind) {
  // The ODF path is relative, so it is looked up inside the PKCS-15 application.
  auto odf = read_path(channel, FilePath{{kOdf}, std::nullopt}, false);
  if (!odf) return std::unexpected(odf.error());
  auto directories = odf_cdf_paths(*odf);
  if (!directories) return std::unexpected(directories.error());

  std::vector<FilePath> certificate_paths;
  for (const FilePath& directory : *directories) {
    auto cdf = read_path(channel, directory, false);
    if (!cdf) return std::unexpected(cdf.error());
    auto paths = cdf_certificate_paths(*cdf);
    if (!paths) return std::unexpected(paths.error());
    certificate_paths.insert(certificate_paths.end(), paths->begin(), paths->end());
  }

  std::optional<x509::CertificateDetails> found;
  for (const FilePath& path : certificate_paths) {
    // Relative certificate paths start at the master file, unlike those of the directories above.
    auto file = read_path(channel, path, true);
    if (!file) return std::unexpected(file.error());
    auto details = certificate_details(*file);
    if (!details) return std::unexpected(details.error());
    if (!matches(*details, kind)) continue;
    // Two candidates for one key: the card's structures are not what we know.
    if (found) return unsupported();
    found = std::move(*details);
  }
  if (!found) return unsupported();

  types::Certificate out;
  out.der = std::move(found->der);
  out.subject = std::move(found->subject);
  out.issuer = std::move(found->issuer);
  out.serial = std::move(found->serial);
  out.not_before = found->not_before;
  out.not_after = found->not_after;
  out.kind = kind;
  // Copies just the usage flags through the shared base; the moves above leave these untouched.
  static_cast<types::KeyUsage&>(out) = static_cast<const types::KeyUsage&>(*found);
  return out;
}

// Follows the same rule as matches: non_repudiation is tested first, so a certificate with both
// bits is Signing. It takes plain DER only and does not unpack the card's compressed form.
std::optional<KeyKind> certificate_kind(ByteView der) {
  const auto d = x509::parse_details(der);
  if (!d || d->key_cert_sign) return std::nullopt;
  if (d->non_repudiation) return KeyKind::Signing;
  if (d->digital_signature) return KeyKind::Authentication;
  return std::nullopt;
}

// Gives nothing for a CA certificate, one with neither usage bit, or one without a usable holder
// name.
std::optional<CertificateSummary> certificate_summary(ByteView der) {
  const auto d = x509::parse_details(der);
  if (!d || d->key_cert_sign || (!d->digital_signature && !d->non_repudiation)) {
    return std::nullopt;
  }
  auto name = holder_name(d->subject_attributes);
  if (!name) return std::nullopt;
  return CertificateSummary{std::move(*name), issuer_name(*d), d->not_before, d->not_after,
                            d->non_repudiation ? KeyKind::Signing : KeyKind::Authentication};
}

}  // namespace dnie_core::certificates
