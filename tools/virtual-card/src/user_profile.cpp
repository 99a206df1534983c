#include "user_profile.hpp"

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "testkit/der.hpp"

namespace virtual_card {

namespace {

std::expected<Bytes, std::string> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

using testkit::der::join;
using testkit::der::text;
using testkit::der::tlv;

// A Path: the file identifiers as an OCTET STRING.
Bytes path(Bytes ids) { return tlv(0x30, tlv(0x04, ids)); }

// One CDF entry: common object attributes (label, flags), common certificate attributes
// (the key identifier), and the X.509 certificate attributes holding the file's Path.
Bytes cdf_entry(const std::string& label, std::uint8_t id, Bytes file_path) {
  const Bytes common = tlv(0x30, join({tlv(0x0C, text(label)), Bytes{0x03, 0x02, 0x06, 0x40}}));
  const Bytes class_attributes = tlv(0x30, tlv(0x04, Bytes{id}));
  const Bytes type_attributes = tlv(0xA1, tlv(0x30, path(std::move(file_path))));
  return tlv(0x30, join({common, class_attributes, type_attributes}));
}

void put_le32(Bytes& out, std::size_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

Bytes pkcs15_aid() { return {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35}; }

Bytes compress_certificate(ByteView der) {
  uLongf size = compressBound(static_cast<uLong>(der.size()));
  Bytes z(size);
  if (compress2(z.data(), &size, der.data(), static_cast<uLong>(der.size()), 9) != Z_OK) return {};
  z.resize(size);
  Bytes out;
  put_le32(out, der.size());
  put_le32(out, z.size());
  out.insert(out.end(), z.begin(), z.end());
  return out;
}

std::expected<UserProfile, std::string> UserProfile::load(const std::string& dir) {
  auto auth = read_all(dir + "/auth.der");
  if (!auth) return std::unexpected(auth.error());
  auto sign = read_all(dir + "/sign.der");
  if (!sign) return std::unexpected(sign.error());
  Bytes ca;
  if (exists(dir + "/ca.der")) {
    auto c = read_all(dir + "/ca.der");
    if (!c) return std::unexpected(c.error());
    ca = std::move(*c);
  }
  auto auth_key = RsaKey::load_pem(dir + "/auth.pem");
  if (!auth_key) return std::unexpected(auth_key.error());
  auto sign_key = RsaKey::load_pem(dir + "/sign.pem");
  if (!sign_key) return std::unexpected(sign_key.error());
  auto pin = read_all(dir + "/pin");
  if (!pin) return std::unexpected(pin.error());
  while (!pin->empty() && (pin->back() == '\n' || pin->back() == '\r')) pin->pop_back();

  UserProfile p{std::move(*auth), std::move(*sign), std::move(ca), std::move(*auth_key),
                std::move(*sign_key), std::string(pin->begin(), pin->end()), 3, false, false,
                false, {}};
  if (exists(dir + "/options")) {
    std::ifstream in(dir + "/options");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string key, value;
      words >> key >> value;
      if (key.empty() || key[0] == '#') continue;
      if (key == "compressed" && value == "auth") {
        p.compress_auth = true;
      } else if (key == "compressed" && value == "sign") {
        p.compress_sign = true;
      } else if (key == "compressed" && value == "ca") {
        p.compress_ca = true;
      } else if (key == "plain" && value == "files") {
        p.plain_files = true;
      } else if (key == "unreadable" && value == "auth") {
        p.unreadable_auth = true;
      } else if (key == "pin_terminal" && parse_hex(value) && !parse_hex(value)->empty()) {
        p.pin_terminals.push_back(*parse_hex(value));
      } else if (key == "tries" && value.size() == 1 && value[0] >= '0' && value[0] <= '3') {
        p.tries = static_cast<unsigned>(value[0] - '0');
      } else {
        return std::unexpected("bad option line: " + line);
      }
    }
  }
  return p;
}

void UserProfile::install(FileSystem& files) const {
  using namespace fid;
  const bool secure_only = !plain_files;
  files.add_directory(FileSystem::kMasterFile, kPkcs15, pkcs15_aid());
  // EF.ODF: the private keys directory (ignored by certificate discovery) and the CDF.
  const Bytes odf = join({tlv(0xA0, path({0x60, 0x01})), tlv(0xA4, path({0x60, 0x04}))});
  files.add_file(kPkcs15, kOdf, odf, secure_only);
  const Bytes prkdf = tlv(0x30, tlv(0x30, tlv(0x0C, text("KprivAutenticacion"))));
  files.add_file(kPkcs15, kPrkdf, prkdf, secure_only);

  // The signing certificate is listed with an absolute path, the others relative to the MF.
  Bytes cdf = unreadable_auth
                  ? cdf_entry("CertFirmaDigital", 0x02, {0x3F, 0x00, 0x60, 0x82})
                  : join({cdf_entry("CertAutenticacion", 0x01, {0x60, 0x81}),
                         cdf_entry("CertFirmaDigital", 0x02, {0x3F, 0x00, 0x60, 0x82})});
  if (!ca_certificate.empty()) {
    cdf = join({cdf, cdf_entry("CertCAIntermediaDGP", 0x03, {0x60, 0x80})});
  }
  files.add_file(kPkcs15, kCdf, cdf, secure_only);

  auto stored = [](const Bytes& der, bool compressed) {
    return compressed ? compress_certificate(der) : der;
  };
  if (!unreadable_auth) {
    files.add_file(FileSystem::kMasterFile, kAuthCertificate,
                   stored(auth_certificate, compress_auth), secure_only);
  }
  files.add_file(FileSystem::kMasterFile, kSignCertificate,
                 stored(sign_certificate, compress_sign), secure_only);
  if (!ca_certificate.empty()) {
    files.add_file(FileSystem::kMasterFile, kCaCertificate, stored(ca_certificate, compress_ca),
                   secure_only);
  }
}

}  // namespace virtual_card
