#pragma once
// The card library's settings file: credentials and trust anchors that are configuration,
// never source (terminal key sets, component-root moduli, issuing-CA certificates).
//
// The file is JSON. Its path is $OVEK_CARD_SETTINGS when set, else the path fixed at build
// time (DNIE_CORE_SETTINGS_PATH). Each consumer reads its own top-level member.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dnie_core/types.hpp"

namespace dnie_core::settings {

inline constexpr const char* kPathVariable = "OVEK_CARD_SETTINGS";

std::filesystem::path path();

// Reads and parses the file. An error is a short English reason naming the file.
std::expected<nlohmann::json, std::string> load(const std::filesystem::path& file);

// The settings document of path(), read once per process and kept; a missing or
// malformed file gives an empty object (the consumers then find no entries). The
// "terminals" member holds secrets and is wiped and left out: the terminal module reads
// it from the file itself (terminal::load_tables).
const nlohmann::json& current();

// Overwrites every string inside `value` with zeros, in place.
void wipe_strings(nlohmann::json& value) noexcept;

// Standard base64 (RFC 4648, padding required, no white space); none on any fault.
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace dnie_core::settings
