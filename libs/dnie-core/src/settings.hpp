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
#include <vector>

#include <nlohmann/json.hpp>

#include "dnie_core/secret.hpp"
#include "dnie_core/types.hpp"

namespace dnie_core::settings {

inline constexpr const char* kPathVariable = "OVEK_CARD_SETTINGS";

std::filesystem::path path();

// Reads and parses the file. An error is a short English reason naming the file. The
// "terminals" member is left out: it never reaches the JSON library (terminals() reads it).
std::expected<nlohmann::json, std::string> load(const std::filesystem::path& file);

// Text in storage that is wiped on release.
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A JSON value read by the settings file's own reader, every text in wiped storage (the
// library's JSON reader keeps copies of its tokens in storage it frees as it is).
struct SecretValue {
  enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };
  struct Member;
  using Items = std::vector<SecretValue, WipingAllocator<SecretValue>>;
  using Members = std::vector<Member, WipingAllocator<Member>>;

  Kind kind = Kind::Null;
  SecretString text;  // a string's value
  Items items;        // an array's
  Members members;    // an object's, in file order

  // The member's value; with a key given twice, the last one (as the JSON library reads it).
  const SecretValue* find(std::string_view key) const noexcept;
};

struct SecretValue::Member {
  SecretString key;
  SecretValue value;
};

// The top-level "terminals" member of the file, read without the JSON library: none when the
// file has no such member; an error when it cannot be read or is not a JSON object.
std::expected<std::optional<SecretValue>, std::string> terminals(const std::filesystem::path& file);

// The settings document of path(), read once per process and kept; a missing or
// malformed file gives an empty object (the consumers then find no entries). The
// "terminals" member holds secrets and is left out: the terminal module reads it from the
// file itself (terminal::load_tables).
const nlohmann::json& current();

// Overwrites every string inside `value` with zeros, in place.
void wipe_strings(nlohmann::json& value) noexcept;

// Standard base64 (RFC 4648, padding required, no white space); none on any fault.
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace dnie_core::settings
