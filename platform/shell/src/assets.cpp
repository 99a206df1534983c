/*
 * Looks up files in a table of Brotli-compressed assets and turns them into responses for the
 * app's pages. serve finds the entry, decompresses it, derives the content type from the path and,
 * for HTML, adds a content security policy listing the script hashes the table holds. script_hash
 * and inline_scripts produce such hashes and find the script bodies in a page. Nothing here keeps
 * state: the table is passed in and only read.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "ovek/sha256.hpp"

namespace shell::assets {

// Paths match exactly, case included. The pointer leads into the table, so it lives no longer than
// the table's entries.
const Asset* AssetTable::find(std::string_view path) const noexcept {
  for (const auto& a : entries)
    if (a.path == path) return &a;
  return nullptr;
}

std::span<const std::string_view> AssetTable::inline_hashes(std::string_view page) const noexcept {
  for (const auto& p : pages)
    if (p.path == page) return p.inline_;
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> decompress(const Asset& asset) {
  // The recorded size is both the buffer's size and a check: longer output makes the decoder fail,
  // shorter output is caught by comparing out_size.
  std::vector<std::uint8_t> out(asset.size);
  size_t out_size = out.size();
  auto rc = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &out_size, out.data());
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size)
    return std::unexpected("the asset " + std::string(asset.path) + " does not decompress");
  return out;
}

std::string_view content_type(std::string_view path) noexcept {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> types{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".txt", "text/plain"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  auto slash = path.rfind('/');
  // Only the last path segment is searched for a dot: "/img/Logo.PNG" gives ".png" after lowering,
  // while "/v1.2/readme" has no extension and gets the generic type.
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, t] : types)
    if (e == ext) return t;
  return "application/octet-stream";
}

std::string script_hash(std::span<const std::uint8_t> bytes) {
  const ovek::Sha256Digest digest = ovek::sha256(bytes);
  // 32 digest bytes encode to 44 Base64 characters (11 groups of 4), and EVP_EncodeBlock adds a
  // terminating NUL, hence 45.
  std::array<unsigned char, 45> b64{};
  EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64.data()), 44) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  // Lowering byte by byte keeps the length, so offsets found in the copy are valid in the
  // original, whose case the hashes depend on.
  std::string low(html);
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string_view tag = std::string_view(low).substr(pos, tag_end - pos);
    size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = false;
    for (size_t i = 0; (i = tag.find("src", i)) != std::string_view::npos; i += 3) {
      // The tag starts with "<script", so i is at least 7 and i - 1 is in range. The character
      // before tells "src" from "data-src".
      char before = tag[i - 1];
      size_t after = i + 3;
      while (after < tag.size() && tag[after] == ' ') ++after;
      if ((before == ' ' || before == '\t' || before == '\n') &&
          (after >= tag.size() || tag[after] == '=' || tag[after] == ' '))
        has_src = true;
    }
    if (!has_src) out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 8;
  }
  return out;
}

std::string page_policy(std::string_view base_policy, std::string_view origin,
                        const AssetTable& table, std::string_view page) {
  std::string p(base_policy);
  // In a policy the first of two equal directives counts, so base_policy must not contain a
  // script-src of its own.
  p += "; script-src 'self' ";
  p += origin;
  for (auto h : table.script_hashes) (p += ' ') += h;
  for (auto h : table.inline_hashes(page)) (p += ' ') += h;
  return p;
}

Response serve(const AssetTable& table, std::string_view base_policy, std::string_view origin,
               std::string_view path) {
  Response r;
  const Asset* asset = table.find(path);
  std::expected<std::vector<std::uint8_t>, std::string> body;
  if (asset) body = decompress(*asset);
  // An asset that fails to decompress is answered like a missing one, with 404 and an empty body.
  if (!asset || !body) {
    r.status = 404;
    r.content_type = "text/plain";
    return r;
  }
  r.body = std::move(*body);
  r.content_type = std::string(content_type(path));
  if (r.content_type == "text/html") {
    r.headers.emplace_back("Content-Security-Policy", page_policy(base_policy, origin, table, path));
  }
  return r;
}

}  // namespace shell::assets
