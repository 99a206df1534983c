// The settings-file readers: the whole document, the terminal tables, the issuing-CA
// certificates and base64, on any bytes. The document must be accepted exactly when the JSON
// reader accepts the same bytes as an object, tables that load must pass their own checks, and
// base64 that decodes must encode back to the same text (up to nonzero pad bits).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "dnie_core/terminal.hpp"
#include "issuers_settings.hpp"
#include "settings.hpp"

namespace {

std::string base64(const dnie_core::Bytes& bytes) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t g = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) g |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) g |= bytes[i + 2];
    out.push_back(abc[(g >> 18) & 63]);
    out.push_back(abc[(g >> 12) & 63]);
    out.push_back(n > 1 ? abc[(g >> 6) & 63] : '=');
    out.push_back(n > 2 ? abc[g & 63] : '=');
  }
  return out;
}

// Nesting deeper than the settings reader goes; left out of the comparison.
bool deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > 200) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The file each input is written to, removed when the process ends.
struct TempFile {
  std::filesystem::path path;
  TempFile() {
    char name[] = "/tmp/ovek-fuzz-settings-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) __builtin_trap();
    close(fd);
    path = name;
  }
  ~TempFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

const std::filesystem::path& file() {
  static const TempFile f;
  return f.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dnie_core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Nonzero pad bits may be accepted (RFC 4648 leaves it to the decoder); everything else of
  // the text must be what the bytes encode to.
  if (auto decoded = settings::base64_decode(text)) {
    const std::string again = base64(*decoded);
    if (again.size() != text.size() || settings::base64_decode(again) != decoded) __builtin_trap();
    const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    const std::size_t exact = text.size() - pad - (pad ? 1 : 0);  // the last character may differ
    if (again.compare(0, exact, text.substr(0, exact)) != 0) __builtin_trap();
  }

  FILE* f = std::fopen(file().c_str(), "wb");
  if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) __builtin_trap();

  auto doc = settings::load(file());
  if (!deep(text)) {
    const auto reference = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.has_value() != (!reference.is_discarded() && reference.is_object())) __builtin_trap();
  }
  if (doc) {
    if (doc->contains("terminals")) __builtin_trap();  // never handed out
    const auto certificates = issuers::detail::certificates_from_settings(*doc);
    const auto listed = doc->find("issuer_certificates");
    const std::size_t most = listed != doc->end() && listed->is_array() ? listed->size() : 0;
    if (certificates.size() > most) __builtin_trap();
  }

  auto tables = terminal::load_tables(file());
  if (tables && !terminal::check_tables(*tables)) __builtin_trap();
  return 0;
}
