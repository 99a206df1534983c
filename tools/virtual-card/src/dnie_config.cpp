/*
 * Translates between a DnieConfig and its text form, one item per line: a name, a space and a hex
 * value, with a path before the value for files. parse_config() does the checking,
 * load_dnie_config() feeds it a file and puts the path before its errors, and format_config()
 * writes text in the same form.
 */
#include "dnie_config.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace virtual_card::dnie {

namespace {

// Dropping '\r' lets files with CRLF line ends parse. The result is a view into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "1234/5678" gives {0x1234, 0x5678}. Each part must be exactly two bytes, and the result is never
// empty, which the DnieCard constructor relies on.
std::optional<std::vector<std::uint16_t>> parse_path(std::string_view text) {
  std::vector<std::uint16_t> path;
  while (!text.empty()) {
    const std::size_t slash = text.find('/');
    auto fid = parse_hex(text.substr(0, slash));
    if (!fid || fid->size() != 2) return std::nullopt;
    path.push_back(static_cast<std::uint16_t>((*fid)[0] << 8 | (*fid)[1]));
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  if (path.empty()) return std::nullopt;
  return path;
}

std::string hex_line(const char* name, ByteView value) {
  return std::string(name) + " " + to_hex(value) + "\n";
}

}  // namespace

// Stops at the first bad line. When a name is repeated the last value counts, except that each
// `file` line adds a file.
std::expected<DnieConfig, std::string> parse_config(std::string_view text) {
  DnieConfig config;
  std::size_t number = 0;
  while (!text.empty()) {
    // Blank and comment lines are counted too, so that the number in an error is the real line in
    // the file.
    ++number;
    const std::size_t eol = text.find('\n');
    std::string_view line = trim(text.substr(0, eol));
    // The last line may lack its newline; then the whole rest is consumed and the loop ends.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.empty() || line.front() == '#') continue;
    auto fail = [&](const std::string& why) {
      return std::unexpected("line " + std::to_string(number) + ": " + why);
    };
    const std::size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? "" : trim(line.substr(space + 1));
    std::optional<std::vector<std::uint16_t>> path;
    // A file's path has to be split off before the common hex conversion below, since the slashes
    // are not hex.
    if (key == "file") {
      const std::size_t gap = rest.find(' ');
      path = parse_path(rest.substr(0, gap));
      if (!path) return fail("bad file path");
      rest = gap == std::string_view::npos ? "" : trim(rest.substr(gap + 1));
    }
    // Converted before the name is looked up, so an unknown name with a bad value reports "bad
    // hex".
    auto value = parse_hex(rest);
    if (!value) return fail("bad hex");
    if (key == "chip_info") {
      config.chip_info = std::move(*value);
    } else if (key == "chip_modulus") {
      config.chip_key.n = std::move(*value);
    } else if (key == "chip_public_exponent") {
      config.chip_key.e = std::move(*value);
    } else if (key == "chip_private_exponent") {
      config.chip_key.d = std::move(*value);
    } else if (key == "root_chr") {
      config.root_chr = std::move(*value);
    } else if (key == "root_modulus") {
      config.terminal_root.n = std::move(*value);
    } else if (key == "root_exponent") {
      config.terminal_root.e = std::move(*value);
    } else if (key == "file") {
      config.files.push_back({std::move(*path), std::move(*value)});
    } else if (key == "internal_auth_trailer") {
      if (value->size() != 1) return fail("one byte expected");
      config.internal_auth_trailer = (*value)[0];
    } else {
      return fail("unknown item '" + std::string(key) + "'");
    }
  }
  // Checked at the end because items may come in any order. Only the two keys and the root's name
  // are required; chip_info and files may be absent.
  if (config.chip_key.n.empty() || config.chip_key.d.empty() || config.chip_key.e.empty()) {
    return std::unexpected("the chip key is incomplete");
  }
  if (config.terminal_root.n.empty() || config.terminal_root.e.empty() || config.root_chr.empty()) {
    return std::unexpected("the terminal root is incomplete");
  }
  return config;
}

std::expected<DnieConfig, std::string> load_dnie_config(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  // The temporary string lives until the call returns, and the config holds its own copies, so no
  // view outlives the text.
  auto config = parse_config(text.str());
  if (!config) return std::unexpected(path + ": " + config.error());
  return config;
}

// The output includes the chip's private exponent, so it must be kept like a key.
std::string format_config(const DnieConfig& c) {
  std::string out = "# virtual DNIe\n";
  out += hex_line("chip_info", c.chip_info);
  out += hex_line("chip_modulus", c.chip_key.n);
  out += hex_line("chip_public_exponent", c.chip_key.e);
  out += hex_line("chip_private_exponent", c.chip_key.d);
  out += hex_line("root_chr", c.root_chr);
  out += hex_line("root_modulus", c.terminal_root.n);
  out += hex_line("root_exponent", c.terminal_root.e);
  for (const auto& f : c.files) {
    out += "file ";
    for (std::size_t i = 0; i < f.path.size(); ++i) {
      // Holds at most a slash, four hex digits and the closing null, six bytes in all.
      char fid[8];
      std::snprintf(fid, sizeof fid, "%s%04X", i ? "/" : "", f.path[i]);
      out += fid;
    }
    out += " " + to_hex(f.content) + "\n";
  }
  // Written only when it differs from BC; without the line, parse_config() leaves the field at its
  // initial value.
  if (c.internal_auth_trailer != 0xBC) {
    out += hex_line("internal_auth_trailer", Bytes{c.internal_auth_trailer});
  }
  return out;
}

}  // namespace virtual_card::dnie
