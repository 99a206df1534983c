/*
 * Reads and writes whole files in binary mode, so that bytes pass unchanged, and encodes base64.
 * The text overloads of write_file() and base64() view their argument as bytes and hand it on. A
 * failed open or write ends in fail(), except in read_text_if_any(), which returns an empty
 * string.
 */
#include "testkit/files.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace testkit {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
  std::fprintf(stderr, "testkit: cannot %s %s\n", what, path.c_str());
  std::abort();
}

}  // namespace

void write_file(const std::filesystem::path& path, ovek::ByteView data) {
  std::error_code ec;
  // An error here is left to the open below: without the folder the stream fails, and the check
  // after close() reports the path.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Closing flushes what is still buffered, so a full disk shows in the stream state before it is
  // tested.
  out.close();
  if (!out) fail("write", path);
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  write_file(path, ovek::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

ovek::Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("read", path);
  return ovek::Bytes((std::istreambuf_iterator<char>(in)), {});
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("read", path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string read_text_if_any(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string base64(ovek::ByteView data) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    // Missing octets count as zero. The single octet 0x4D gives 0x4D0000, whose first two six-bit
    // groups, 19 and 16, are T and Q; the result is "TQ==".
    const std::uint32_t n = static_cast<std::uint32_t>(data[i]) << 16 |
                            (i + 1 < data.size() ? static_cast<std::uint32_t>(data[i + 1]) << 8 : 0) |
                            (i + 2 < data.size() ? data[i + 2] : 0);
    out += kDigits[n >> 18 & 63];
    out += kDigits[n >> 12 & 63];
    out += i + 1 < data.size() ? kDigits[n >> 6 & 63] : '=';
    out += i + 2 < data.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

std::string base64(std::string_view text) {
  return base64(ovek::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace testkit
