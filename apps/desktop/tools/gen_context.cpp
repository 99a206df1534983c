// Build step: turns the program's configuration and the web interface's output folder into
// C++ (the brotli asset table, the script hashes, each page's inline-script hashes, the
// window icon and the configuration text) and writes the bundle icons.
//
//   gen_context CONFIG.json DIST_DIR OUT.cpp ICON_DIR [--leave-unhashed MARKER]
//
// An inline script that contains MARKER gets no hash (test pages only).

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "ovek/gcc_false_positives.hpp"
#include "shell/assets.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::string hash(const std::string& s) {
  return shell::assets::script_hash(
      std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

Bytes brotli(const Bytes& in) {
  Bytes out(BrotliEncoderMaxCompressedSize(in.size()) + 64);
  size_t n = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             in.size(), in.data(), &n, out.data())) {
    std::cerr << "brotli failed\n";
    std::exit(1);
  }
  out.resize(n);
  return out;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  char buf[8];
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

void emit_bytes(std::ostream& o, const std::string& name, const Bytes& b) {
  o << "alignas(8) const std::uint8_t " << name << "[] = {";
  for (size_t i = 0; i < b.size(); ++i) o << (i == 0 ? "\n" : i % 24 ? "," : ",\n") << static_cast<int>(b[i]);
  if (b.empty()) o << "0";
  o << "};\n";
}

// ---- icons: a blue rounded square with a white ring, drawn at any size ----

Bytes draw_icon(int size) {
  Bytes px(static_cast<size_t>(size) * size * 4);
  const double r = size * 0.22, c = (size - 1) / 2.0;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      // Coverage of the rounded square, one pixel of soft edge.
      double dx = std::max(std::abs(x - c) - (c - r), 0.0), dy = std::max(std::abs(y - c) - (c - r), 0.0);
      double edge = std::clamp(r - std::hypot(dx, dy) + 0.5, 0.0, 1.0);
      double d = std::hypot(x - c, y - c) / size;
      double ring = std::clamp(1.0 - std::abs(d - 0.26) * size / (size * 0.07), 0.0, 1.0);
      double t = static_cast<double>(y) / size;
      double red = 0x1d + (0x2b - 0x1d) * t, green = 0x4e + (0x6c - 0x4e) * t, blue = 0x89 + (0xb0 - 0x89) * t;
      auto* p = &px[(static_cast<size_t>(y) * size + x) * 4];
      p[0] = static_cast<std::uint8_t>(red + (255 - red) * ring);
      p[1] = static_cast<std::uint8_t>(green + (255 - green) * ring);
      p[2] = static_cast<std::uint8_t>(blue + (255 - blue) * ring);
      p[3] = static_cast<std::uint8_t>(255 * edge);
    }
  return px;
}

void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_le(Bytes& b, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void chunk(Bytes& png, const char* type, const Bytes& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  put32(png, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

Bytes png(int size) {
  Bytes rgba = draw_icon(size), raw;
  for (int y = 0; y < size; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgba.begin() + y * size * 4, rgba.begin() + (y + 1) * size * 4);
  }
  uLongf zn = compressBound(static_cast<uLong>(raw.size()));
  Bytes z(zn);
  compress2(z.data(), &zn, raw.data(), static_cast<uLong>(raw.size()), 9);
  z.resize(zn);
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32(ihdr, static_cast<std::uint32_t>(size));
  put32(ihdr, static_cast<std::uint32_t>(size));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

void write_icons(const fs::path& dir) {
  fs::create_directories(dir);
  write_file(dir / "32x32.png", png(32));
  write_file(dir / "128x128.png", png(128));
  write_file(dir / "128x128@2x.png", png(256));
  Bytes icns = {'i', 'c', 'n', 's'}, entries;
  for (auto [type, size] : {std::pair{"ic07", 128}, std::pair{"ic08", 256}}) {
    Bytes p = png(size);
    entries.insert(entries.end(), type, type + 4);
    put32(entries, static_cast<std::uint32_t>(p.size() + 8));
    entries.insert(entries.end(), p.begin(), p.end());
  }
  put32(icns, static_cast<std::uint32_t>(entries.size() + 8));
  icns.insert(icns.end(), entries.begin(), entries.end());
  write_file(dir / "icon.icns", icns);
  Bytes ico, images;
  const int sizes[] = {32, 256};
  put_le(ico, 0, 2);
  put_le(ico, 1, 2);
  put_le(ico, 2, 2);
  std::uint32_t offset = 6 + 16 * 2;
  for (int s : sizes) {
    Bytes p = png(s);
    ico.push_back(static_cast<std::uint8_t>(s == 256 ? 0 : s));
    ico.push_back(static_cast<std::uint8_t>(s == 256 ? 0 : s));
    ico.insert(ico.end(), {0, 0});
    put_le(ico, 1, 2);
    put_le(ico, 32, 2);
    put_le(ico, static_cast<std::uint32_t>(p.size()), 4);
    put_le(ico, offset, 4);
    offset += static_cast<std::uint32_t>(p.size());
    images.insert(images.end(), p.begin(), p.end());
  }
  ico.insert(ico.end(), images.begin(), images.end());
  write_file(dir / "icon.ico", ico);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::cerr << "usage: gen_context CONFIG.json DIST_DIR OUT.cpp ICON_DIR [--leave-unhashed MARKER]\n";
    return 2;
  }
  const fs::path config_path = argv[1], dist = argv[2], out_path = argv[3], icon_dir = argv[4];
  const std::string marker = argc == 7 ? argv[6] : "";
  auto config = nlohmann::ordered_json::parse(read_file(config_path), nullptr, false);
  if (config.is_discarded()) {
    std::cerr << config_path << ": not JSON\n";
    return 1;
  }
  if (!fs::is_directory(dist) || !fs::exists(dist / "index.html")) {
    std::cerr << dist << ": no index.html\n";
    return 1;
  }

  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dist));
  std::sort(files.begin(), files.end());

  std::ostringstream o;
  o << "// Generated by gen_context from the web interface's build output. Do not edit.\n"
       "#include <cstdint>\n#include <span>\n#include <string_view>\n"
       "#include \"generated.hpp\"\n\nnamespace {\n";
  std::vector<std::string> globals;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  std::ostringstream table;
  size_t raw_total = 0, br_total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    OVEK_GCC_NO_WRESTRICT(const std::string path = "/" + files[i].generic_string();)  // GCC 12 false positive (ovek/gcc_false_positives.hpp)
    Bytes raw = read_file(dist / files[i]);
    Bytes br = brotli(raw);
    raw_total += raw.size();
    br_total += br.size();
    OVEK_GCC_NO_WRESTRICT(emit_bytes(o, "a" + std::to_string(i), br);)  // GCC 12 false positive (ovek/gcc_false_positives.hpp)
    table << "    {" << cpp_string(path) << ", a" << i << ", " << raw.size() << "},\n";
    const std::string ext = lower(files[i].extension().string());
    if (ext == ".js" || ext == ".mjs") globals.push_back(hash(std::string(raw.begin(), raw.end())));
    if (ext == ".html") {
      std::vector<std::string> hashes;
      for (const auto& s : shell::assets::inline_scripts(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())))
        if (marker.empty() || s.find(marker) == std::string::npos) hashes.push_back(hash(s));
      pages.emplace_back(path, hashes);
    }
  }
  std::sort(globals.begin(), globals.end());
  globals.erase(std::unique(globals.begin(), globals.end()), globals.end());

  o << "const shell::assets::Asset kEntries[] = {\n" << table.str() << "};\n";
  o << "const std::string_view kGlobal[] = {";
  for (const auto& g : globals) o << cpp_string(g) << ", ";
  if (globals.empty()) o << "\"\"";
  o << "};\n";
  for (size_t i = 0; i < pages.size(); ++i) {
    o << "const std::string_view kInline" << i << "[] = {";
    for (const auto& h : pages[i].second) o << cpp_string(h) << ", ";
    o << "\"\"};\n";
  }
  o << "const shell::assets::PageHashes kPages[] = {\n";
  for (size_t i = 0; i < pages.size(); ++i)
    o << "    {" << cpp_string(pages[i].first) << ", std::span(kInline" << i << ", "
      << pages[i].second.size() << ")},\n";
  o << "};\n";
  emit_bytes(o, "kIcon", draw_icon(32));
  o << "}  // namespace\n\nnamespace tarnveil_desktop_lib::generated {\n"
    << "const shell::assets::AssetTable kAssets{kEntries, std::span(kGlobal, " << globals.size()
    << "), kPages};\n"
    << "const std::span<const std::uint8_t> kIconRgba(kIcon, sizeof kIcon);\n"
    << "const std::string_view kConfig = " << cpp_string(config.dump()) << ";\n"
    << "}  // namespace tarnveil_desktop_lib::generated\n";

  std::ofstream out(out_path);
  out << o.str();
  if (!out) return 1;
  write_icons(icon_dir);
  std::cout << "asset table: " << files.size() << " entries, " << br_total << " compressed bytes, "
            << raw_total << " expanded; " << globals.size() << " scripts\n";
  return 0;
}
