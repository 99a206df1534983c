#include "settings.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "dnie_core/secret.hpp"

#ifndef DNIE_CORE_SETTINGS_PATH
#define DNIE_CORE_SETTINGS_PATH "/etc/ovek/card-settings.json"
#endif

namespace dnie_core::settings {

std::filesystem::path path() {
  if (const char* env = std::getenv(kPathVariable); env != nullptr && *env != '\0') return env;
  return DNIE_CORE_SETTINGS_PATH;
}

std::expected<nlohmann::json, std::string> load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + file.string());
  // The file may carry private keys: its text only ever sits in wiped storage.
  SecretBytes text;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.insert(text.end(), chunk, chunk + in.gcount());
  }
  wipe(chunk, sizeof chunk);
  if (in.bad()) return std::unexpected("cannot read " + file.string());
  auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(file.string() + " is not a JSON object");
  }
  return doc;
}

const nlohmann::json& current() {
  static const nlohmann::json doc = [] {
    auto loaded = load(path());
    if (!loaded) return nlohmann::json::object();
    if (auto it = loaded->find("terminals"); it != loaded->end()) {
      wipe_strings(*it);
      loaded->erase(it);
    }
    return std::move(*loaded);
  }();
  return doc;
}

void wipe_strings(nlohmann::json& value) noexcept {
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    wipe(s.data(), s.size());
  } else if (value.is_array()) {
    for (auto& item : value) wipe_strings(item);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Keys are const inside the object; they name fields, not secrets.
      wipe_strings(it.value());
    }
  }
}

std::optional<Bytes> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int v = 0;
      if (j >= 4 - static_cast<std::size_t>(pad)) {
        if (text[i + j] != '=') return std::nullopt;
      } else {
        v = value(text[i + j]);
        if (v < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

}  // namespace dnie_core::settings
