#pragma once
// Whole-file reads and writes for tests; a failure aborts with the path, since a test that
// cannot write its fixture has nothing to check.

#include <filesystem>
#include <string>
#include <string_view>

#include "ovek/bytes.hpp"

namespace testkit {

// Makes the parent folders as needed.
void write_file(const std::filesystem::path& path, ovek::ByteView data);
void write_file(const std::filesystem::path& path, std::string_view text);

ovek::Bytes read_file(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);

// The text, or empty when the file does not exist or cannot be read (files a program may not
// have written yet).
std::string read_text_if_any(const std::filesystem::path& path);

// Standard base64 with padding, as settings files hold certificates and keys.
std::string base64(ovek::ByteView data);
std::string base64(std::string_view text);

}  // namespace testkit
