#pragma once
// The embedded web assets: brotli streams keyed by request path, and the page policy that
// goes with each HTML page.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell::assets {

struct Asset {
  std::string_view path;                  // request path, starts with "/"
  std::span<const std::uint8_t> brotli;   // the bytes, brotli-compressed
  std::size_t size = 0;                   // decompressed length
};

struct PageHashes {
  std::string_view path;                      // an HTML asset
  std::span<const std::string_view> inline_;  // its inline scripts, in document order
};

// What the build step generates from the web interface's output folder.
struct AssetTable {
  std::span<const Asset> entries;
  std::span<const std::string_view> script_hashes;  // every script asset, "'sha256-…'"
  std::span<const PageHashes> pages;

  const Asset* find(std::string_view path) const noexcept;
  std::span<const std::string_view> inline_hashes(std::string_view page) const noexcept;
};

std::expected<std::vector<std::uint8_t>, std::string> decompress(const Asset& asset);

// By extension; "application/octet-stream" for what is not known.
std::string_view content_type(std::string_view path) noexcept;

// "'sha256-" + base64(SHA-256(bytes)) + "'".
std::string script_hash(std::span<const std::uint8_t> bytes);

// The text of each inline script element (one without a src attribute) of an HTML page,
// in document order, as the build step hashes it.
std::vector<std::string> inline_scripts(std::string_view html);

// The policy sent with an HTML page: the base policy, then a script-src admitting the
// page's origin, the global script hashes and that page's inline hashes.
std::string page_policy(std::string_view base_policy, std::string_view origin,
                        const AssetTable& table, std::string_view page);

struct Response {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// Answers one request of the custom scheme: the asset at `path` (decompressed, typed by
// extension, HTML with its policy), or 404 with an empty body.
Response serve(const AssetTable& table, std::string_view base_policy, std::string_view origin,
               std::string_view path);

}  // namespace shell::assets
