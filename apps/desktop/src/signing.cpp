/*
 * Reads sign requests from JSON, lets the user choose a PDF, signs it with a keychain identity,
 * and opens or shows the signed copy. sign_pdf ties the steps together: it reads and checks the
 * source, makes sure one identity exists, asks where to save, signs in memory and replaces the
 * target in one step. Only then does it store the path in LastSignedPdf, which open_signed_pdf and
 * reveal_signed_pdf read later. Dialogs, identities, clock and launchers come in through Services,
 * so callers can supply others. An empty optional means the user closed a dialog; failures carry a
 * code and a message.
 */
#include "signing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

#include "dnie_core/certificates.hpp"
#include "ovek/utf8.hpp"
#include "ovek_launch/launch.hpp"
#include "pades/appearance_labels.hpp"
#include "pades/page_boxes.hpp"
#include "pades/sign_pdf.hpp"

namespace tarnveil_desktop_lib::signing {
namespace {

namespace fs = std::filesystem;
using commands::CommandError;
using commands::CommandResult;
using commands::Json;

const shell::FileFilter kPdfFilter{"PDF", {"pdf"}};

CommandError placement(const char* message) { return CommandError::create("invalidPlacement", message); }

// Paths are raw bytes and JSON text must be UTF-8, so names that are not valid UTF-8 are converted
// with loss. The result is for display and replies.
std::string text_of(const fs::path& path) { return ovek::utf8::lossy(path.native()); }

// JSON numbers for 32-bit floats, written with the float's shortest decimal form.
double shortest(float value) {
  // Widening a float directly exposes its rounding: 0.1f would appear as 0.10000000149011612.
  // Printing the float gives "0.1", and reading that back as a double gives 0.1. If printing
  // fails, the plainly widened value is returned.
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  double out = value;
  if (ec == std::errc()) std::from_chars(buffer, end, out);
  return out;
}

// ---- request reading ----

// The fields of a record, from an object by key or from an array by position.
class Fields {
 public:
  // An array must have exactly one element per key, in key order: three numbers for a RectDto give
  // "invalid length 3, expected struct RectDto with 4 elements". An object may hold extra keys,
  // which are ignored; a missing one is noticed only when get asks for it.
  static std::expected<Fields, std::string> of(const Json& json, const char* record,
                                               std::vector<const char*> keys) {
    if (!json.is_object() && !json.is_array()) {
      return std::unexpected(std::string("invalid type: expected struct ") + record);
    }
    if (json.is_array() && json.size() != keys.size()) {
      return std::unexpected("invalid length " + std::to_string(json.size()) + ", expected struct " +
                             record + " with " + std::to_string(keys.size()) + " elements");
    }
    return Fields(json, std::move(keys));
  }
  // The index is the position in the key list given to of, and for an array also the element's
  // position. The pointer leads into the caller's JSON, which must outlive both it and this
  // object.
  std::expected<const Json*, std::string> get(std::size_t index) const {
    if (json_.is_array()) return &json_[index];
    auto it = json_.find(keys_[index]);
    if (it == json_.end()) return std::unexpected(std::string("missing field `") + keys_[index] + "`");
    return &*it;
  }
  const char* key(std::size_t index) const { return keys_[index]; }

 private:
  Fields(const Json& json, std::vector<const char*> keys) : json_(json), keys_(std::move(keys)) {}
  // A reference, not a copy: the JSON passed to of has to stay alive as long as the Fields.
  const Json& json_;
  std::vector<const char*> keys_;
};

std::expected<std::string, std::string> string_field(const Fields& f, std::size_t i) {
  auto value = f.get(i);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(std::string("invalid type for `") + f.key(i) + "`: expected a string");
  return (*value)->get<std::string>();
}

std::expected<float, std::string> float_field(const Fields& f, std::size_t i) {
  auto value = f.get(i);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_number()) return std::unexpected(std::string("invalid type for `") + f.key(i) + "`: expected f32");
  return static_cast<float>((*value)->get<double>());
}

std::expected<std::uint32_t, std::string> u32_field(const Fields& f, std::size_t i) {
  auto value = f.get(i);
  if (!value) return std::unexpected(value.error());
  const Json& v = **value;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  // Covers integers stored as signed. The first test has already refused large unsigned values,
  // and they fail here too: 4294967296 is one above the limit. A number with a fraction part, even
  // 1.0, is not an integer to the JSON library and is refused.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
      v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  }
  return std::unexpected(std::string("invalid value for `") + f.key(i) + "`: expected u32");
}

std::expected<RectDto, std::string> read_rect(const Json& json) {
  auto f = Fields::of(json, "RectDto", {"x", "y", "width", "height"});
  if (!f) return std::unexpected(f.error());
  RectDto rect;
  // The pointers follow the order of the key list above, so index i fills the field of the same
  // name.
  float* out[] = {&rect.x, &rect.y, &rect.width, &rect.height};
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = float_field(*f, i);
    if (!v) return std::unexpected(v.error());
    *out[i] = *v;
  }
  return rect;
}

std::expected<SignatureLabelsDto, std::string> read_labels(const Json& json) {
  auto f = Fields::of(json, "SignatureLabelsDto", {"signedBy", "date"});
  if (!f) return std::unexpected(f.error());
  auto signed_by = string_field(*f, 0);
  if (!signed_by) return std::unexpected(signed_by.error());
  auto date = string_field(*f, 1);
  if (!date) return std::unexpected(date.error());
  return SignatureLabelsDto{std::move(*signed_by), std::move(*date)};
}

// ---- the keychain ----

CommandResult<keychain_signer::SigningIdentity> keychain_identity(const Services& services) {
  // Exactly one identity is accepted. None and several get separate codes, so the page can tell
  // them apart, and no choice is made on the user's behalf.
  auto identities = services.signing_identities();
  if (!identities) return std::unexpected(CommandError::create("signingFailed", identities.error().message()));
  if (identities->empty()) {
    return std::unexpected(CommandError::create("noSigningIdentity", "no DNIe signing identity in the keychain"));
  }
  if (identities->size() > 1) {
    return std::unexpected(CommandError::create("multipleSigningIdentities",
                                                "more than one DNIe signing identity in the keychain"));
  }
  return std::move(identities->front());
}

struct Signed {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> signer;
};

CommandResult<Signed> sign_with_mode(const Services& services, const std::vector<std::uint8_t>& bytes,
                                     std::uint32_t page, const RectDto& rect, std::int64_t now,
                                     const pades::appearance::AppearanceLabels& labels) {
  auto identity = keychain_identity(services);
  if (!identity) return std::unexpected(identity.error());

  std::optional<std::string> signer_name;
  // Has to happen before the identity is moved into the signer below. A certificate that cannot be
  // summarised does not stop the signing; the name just stays empty.
  if (auto summary = dnie_core::certificates::certificate_summary(identity->certificate)) {
    signer_name = summary->name;
  }
  keychain_signer::KeychainSigner signer(std::move(*identity));
  pades::SignOptions options;
  options.labels = labels;
  // Copied, not moved, because the same name is returned with the signed bytes.
  options.signer_name = signer_name;
  options.signing_time = now;
  options.rect = {rect.x, rect.y, rect.width, rect.height};
  options.page = page;
  auto signed_bytes = pades::sign_pdf(bytes, signer, nullptr, options);
  if (!signed_bytes) return std::unexpected(pades_error(signed_bytes.error()));
  return Signed{std::move(*signed_bytes), std::move(signer_name)};
}

// ---- the last signed copy ----

bool is_pdf_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  // Four characters with the dot, so ".PDF" and ".Pdf" match and ".pdfa" does not. Lower-casing
  // touches only A to Z and does not depend on the locale.
  if (ext.size() != 4) return false;
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext == ".pdf";
}

CommandResult<fs::path> last_signed(LastSignedPdf& last) {
  std::optional<fs::path> stored;
  {
    // The path is copied while the lock is held and the file system is asked only afterwards, so a
    // slow disk does not keep the lock.
    auto held = last.lock();  // a broken lock is used all the same
    stored = *held;
  }
  std::error_code ec;
  // The file may have been moved or deleted since it was signed, so it is checked on each use.
  // With an error code argument, a failed lookup counts as "not a regular file" instead of
  // throwing.
  if (!stored || !fs::is_regular_file(*stored, ec) || !is_pdf_extension(*stored)) {
    return std::unexpected(CommandError::create("nothingSigned", "no signed PDF to open"));
  }
  return *stored;
}

CommandResult<void> open_outcome(const Services::Opened& opened) {
  if (!opened) return std::unexpected(CommandError::create("openFailed", opened.error()));
  return {};
}

}  // namespace

// Fields are read in key order and the first bad one ends the reading, so the error names a single
// problem. Only types and the u32 range are checked here; whether the page exists and the box fits
// is decided by validate_request, which needs the PDF.
std::expected<SignPdfRequest, std::string> read_request(const Json& json) {
  auto f = Fields::of(json, "SignPdfRequest", {"path", "page", "rect", "suggestedName", "labels"});
  if (!f) return std::unexpected(f.error());
  SignPdfRequest request;
  auto path = string_field(*f, 0);
  if (!path) return std::unexpected(path.error());
  request.path = std::move(*path);
  auto page = u32_field(*f, 1);
  if (!page) return std::unexpected(page.error());
  request.page = *page;
  auto rect_json = f->get(2);
  if (!rect_json) return std::unexpected(rect_json.error());
  auto rect = read_rect(**rect_json);
  if (!rect) return std::unexpected(rect.error());
  request.rect = *rect;
  auto name = string_field(*f, 3);
  if (!name) return std::unexpected(name.error());
  request.suggested_name = std::move(*name);
  auto labels_json = f->get(4);
  if (!labels_json) return std::unexpected(labels_json.error());
  auto labels = read_labels(**labels_json);
  if (!labels) return std::unexpected(labels.error());
  request.labels = std::move(*labels);
  return request;
}

Services system_services(shell::FileDialogs* dialogs) {
  Services services;
  // Only the pointer is stored, so the dialogs must outlive the returned Services. It may be null:
  // pick_pdf and sign_pdf then answer "internal".
  services.dialogs = dialogs;
  services.signing_identities = [] { return keychain_signer::signing_identities(); };
  services.now = [] { return commands::unix_now(); };
  services.open_file = [](const fs::path& path) { return ovek_system::launch::open(path); };
  services.reveal_file = [](const fs::path& path, std::function<void(Services::Opened)> done) {
    ovek_system::launch::reveal(path, std::move(done));
  };
  return services;
}

std::string file_name(const fs::path& path) { return text_of(path.filename()); }

// Gives the name of the folder that holds the file: "/home/docs/a.pdf" gives "docs". "/a.pdf" and
// a bare "a.pdf" give an empty string, as their parent has no name of its own.
std::string folder_name(const fs::path& path) {
  if (!path.has_relative_path()) return "";
  fs::path parent = path.parent_path();
  if (parent.empty() || !parent.has_relative_path()) return "";
  return text_of(parent.filename());
}

CommandResult<std::vector<std::uint8_t>> read_pdf(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(CommandError::create("fileRead", std::strerror(errno)));
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  // The size only decides how much memory to reserve. The loop below reads until the end of the
  // file, so a failed fstat or a file that changes size does not affect what is read.
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(st.st_size) + pades::kSignatureUpdateHeadroom);
  }
  std::uint8_t buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int error = errno;
      ::close(fd);
      return std::unexpected(CommandError::create("fileRead", std::strerror(error)));
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

CommandResult<Json> describe_pdf(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  auto boxes = pades::page_boxes(bytes);
  if (!boxes) return std::unexpected(pades_error(boxes.error()));
  Json pages = Json::array();
  for (const auto& box : *boxes) {
    pages.push_back({{"x", shortest(box.x)},
                     {"y", shortest(box.y)},
                     {"width", shortest(box.width)},
                     {"height", shortest(box.height)}});
  }
  return Json{{"path", text_of(path)}, {"name", file_name(path)}, {"pages", std::move(pages)}};
}

CommandResult<void> validate_request(const std::vector<std::uint8_t>& bytes, std::uint32_t page,
                                     const RectDto& rect) {
  auto boxes = pades::page_boxes(bytes);
  if (!boxes) return std::unexpected(pades_error(boxes.error()));
  // Pages count from 1, so page 1 is boxes[0] below; the check for 0 keeps page - 1 from wrapping
  // around.
  if (page < 1 || page > boxes->size()) return std::unexpected(placement("the page does not exist"));
  const float x = rect.x, y = rect.y, w = rect.width, h = rect.height;
  // Tests for finite numbers come first, so NaN and infinity are reported as a bad box and not as
  // one that does not fit.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h) || !(w > 0) ||
      !(h > 0)) {
    return std::unexpected(placement("the signature box is empty or not a number"));
  }
  if (x < 0 || y < 0) return std::unexpected(placement("the signature box has a negative position"));
  const pades::Rect& b = (*boxes)[page - 1];
  // Allows for rounding in the page's float arithmetic. On a page box from 0 to 595, a box at x
  // 400 with width 195.005 ends at 595.005 and passes, while width 195.02 ends at 595.02 and is
  // refused.
  const float tolerance = 0.01f;
  if (!(x >= b.x - tolerance) || !(y >= b.y - tolerance) || !(x + w <= (b.x + b.width) + tolerance) ||
      !(y + h <= (b.y + b.height) + tolerance)) {
    return std::unexpected(placement("the signature box does not fit the page"));
  }
  return {};
}

bool same_file(const fs::path& source, const fs::path& target) {
  struct stat a {}, b {};
  // When both exist, device and inode decide, so a hard link or a symbolic link to the source
  // counts as the same file.
  if (::stat(source.c_str(), &a) == 0 && ::stat(target.c_str(), &b) == 0) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }
  std::error_code ea, eb;
  auto ca = fs::canonical(source, ea);
  auto cb = fs::canonical(target, eb);
  if (!ea && !eb) return ca == cb;
  // Component by component: repeated separators and "." make no difference.
  auto components = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p) {
      if (part.empty() || part == ".") continue;
      out.push_back(part);
    }
    return out;
  };
  // Reached when a path could not be resolved, typically because the target does not exist yet.
  // "/a//b/./c.pdf" then equals "/a/b/c.pdf", but ".." is not resolved.
  return source.is_absolute() == target.is_absolute() && components(source) == components(target);
}

CommandError pades_error(const pades::Error& error) {
  using Kind = pades::Error::Kind;
  const char* code = "signingFailed";
  switch (error.kind()) {
    case Kind::Pdf: code = "invalidPdf"; break;
    case Kind::Unsupported: code = "unsupportedPdf"; break;
    case Kind::PageOutOfRange:
    case Kind::InvalidRect: code = "invalidPlacement"; break;
    case Kind::InvalidCertificate: code = "signingFailed"; break;
    case Kind::Signer: {
      // The signer's own error is wrapped inside the PDF error. Only a keychain error of kind
      // Cancelled becomes "cancelled"; any other inner error, or none, is a signing failure.
      auto* keychain = dynamic_cast<const keychain_signer::Error*>(error.inner().get());
      code = keychain != nullptr && keychain->kind() == keychain_signer::Error::Kind::Cancelled
                 ? "cancelled"
                 : "signingFailed";
      break;
    }
    case Kind::InvalidTsaUrl: code = "internal"; break;
    case Kind::TsaUnreachable: code = "tsaUnavailable"; break;
    case Kind::TsaResponse: code = "timestampRejected"; break;
    case Kind::SignatureTooLarge: code = "signingFailed"; break;
  }
  return CommandError::create(code, error.message());
}

// Writes a temporary file beside the target and renames it over the target, so a reader sees
// either the old content or the whole new one. The same folder keeps the rename within one file
// system. Errors up to and including the rename remove the temporary file and leave the target as
// it was.
std::expected<void, std::string> write_replacing(const fs::path& target, const std::vector<std::uint8_t>& bytes) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temp_name = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = mkostemp(temp_name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // The error number is passed by value, so close and unlink cannot change what is reported.
  auto fail = [&](int error) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp_name.c_str());
    return std::unexpected(std::string(std::strerror(error)));
  };
  // A new file gets the mode a plain create would give it.
  mode_t mask = umask(0);
  // umask reveals the current mask only by setting another, so this puts it back. With a mask of
  // 022 the file gets mode 0644 in place of the private mode mkostemp gives it.
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0) return fail(errno);
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    written += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the target's name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    // The descriptor must not be closed a second time, so fail is told there is none; it still
    // removes the temporary file.
    fd = -1;
    return fail(errno);
  }
  fd = -1;
  if (::rename(temp_name.c_str(), target.c_str()) != 0) return fail(errno);
  // Makes the rename itself durable. Failure here is ignored because the new file is already in
  // place.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

MaybeJson pick_pdf(const Services& services) {
  if (services.dialogs == nullptr) return std::unexpected(CommandError::create("internal", "no file dialogs"));
  auto chosen = services.dialogs->pick_file({kPdfFilter});
  if (!chosen) return std::optional<Json>();
  auto bytes = read_pdf(*chosen);
  if (!bytes) return std::unexpected(bytes.error());
  auto described = describe_pdf(*chosen, *bytes);
  if (!described) return std::unexpected(described.error());
  return std::optional<Json>(std::move(*described));
}

MaybeJson sign_pdf(const Services& services, LastSignedPdf& last, const SignPdfRequest& request) {
  if (services.dialogs == nullptr) return std::unexpected(CommandError::create("internal", "no file dialogs"));
  const auto labels = pades::appearance::AppearanceLabels::from_labels(request.labels.signed_by, request.labels.date);
  const fs::path source(request.path);
  auto bytes = read_pdf(source);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto valid = validate_request(*bytes, request.page, request.rect); !valid) {
    return std::unexpected(valid.error());
  }
  // Reports a missing or ambiguous identity before the user is asked for a file name. The identity
  // is dropped here; sign_with_mode looks it up again.
  if (auto identity = keychain_identity(services); !identity) return std::unexpected(identity.error());

  shell::SaveRequest save{kPdfFilter, request.suggested_name, std::nullopt};
  if (source.has_parent_path()) save.start_folder = source.parent_path();
  auto chosen = services.dialogs->save_file(save);
  if (!chosen) return std::optional<Json>();
  // Checked before signing, so choosing the original costs no signature and leaves it untouched.
  if (same_file(source, *chosen)) {
    return std::unexpected(CommandError::create("sameFile", "the signed copy would overwrite the original"));
  }
  // Taken once, so the time in the signature and the "signedAt" in the reply agree.
  const std::int64_t now = services.now();
  auto signed_pdf = sign_with_mode(services, *bytes, request.page, request.rect, now, labels);
  if (!signed_pdf) return std::unexpected(signed_pdf.error());
  if (auto written = write_replacing(*chosen, signed_pdf->bytes); !written) {
    return std::unexpected(CommandError::create("fileWrite", written.error()));
  }
  *last.lock() = *chosen;
  return std::optional<Json>(Json{{"path", text_of(*chosen)},
                                  {"name", file_name(*chosen)},
                                  {"folder", folder_name(*chosen)},
                                  {"signer", signed_pdf->signer ? Json(*signed_pdf->signer) : Json(nullptr)},
                                  {"signedAt", now}});
}

CommandResult<void> open_signed_pdf(const Services& services, LastSignedPdf& last) {
  auto path = last_signed(last);
  if (!path) return std::unexpected(path.error());
  // Calling an empty std::function would throw, so a missing launcher becomes an ordinary error.
  if (!services.open_file) return std::unexpected(CommandError::create("openFailed", "nothing opens files here"));
  return open_outcome(services.open_file(*path));
}

// The outcome goes to done instead of being returned. The early failures call it before this
// function returns; otherwise it moves into the callback given to reveal_file, which decides when
// it runs.
void reveal_signed_pdf(const Services& services, LastSignedPdf& last,
                       std::function<void(CommandResult<void>)> done) {
  auto path = last_signed(last);
  if (!path) return done(std::unexpected(path.error()));
  if (!services.reveal_file) return done(std::unexpected(CommandError::create("openFailed", "nothing shows files here")));
  // The desktop's file manager shows the file selected; without one, its folder is opened.
  services.reveal_file(*path, [done = std::move(done)](Services::Opened shown) { done(open_outcome(shown)); });
}

}  // namespace tarnveil_desktop_lib::signing
