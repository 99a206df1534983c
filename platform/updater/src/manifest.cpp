/*
 * Turns the text of an update feed into a Manifest, or into a message that names the first thing
 * wrong with it. parse_manifest parses the JSON while watching for repeated keys, then checks the
 * set of members, then the type and form of each value. Versions and signatures go through
 * parse_version and parse_signature, so a finished Manifest holds parsed values and not raw text
 * for these. Signatures are only parsed here; checking one needs the public key and the digest of
 * the download.
 */
#include "manifest.hpp"

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace ovek_updater::detail {
namespace {

using nlohmann::json;

// Reads n digits at pos and tests their value against lo and hi, both included. For "2024-13" with
// pos 5, n 2 and the range 1 to 12, the value 13 fails. Text that is too short fails before any
// character is read.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int lo, int hi) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return v >= lo && v <= hi;
}

// at throws when the key is missing, so check_members must have accepted the object first.
std::expected<std::string, std::string> string_member(const json& object, const char* key) {
  const auto& value = object.at(key);
  if (!value.is_string()) return std::unexpected(std::string("\"") + key + "\" is not a string");
  return value.get<std::string>();
}

// Returns an empty string when the members match exactly, else the message. Missing members are
// looked for before unknown ones, so a misspelt key is reported as the missing one.
std::string check_members(const json& object, const std::set<std::string>& expected,
                          const std::string& where) {
  for (const auto& key : expected) {
    if (!object.contains(key)) return where + " has no \"" + key + "\"";
  }
  for (const auto& item : object.items()) {
    if (!expected.contains(item.key())) return where + " has an unknown member \"" + item.key() + "\"";
  }
  return {};
}

}  // namespace

bool is_rfc3339(std::string_view s) {
  // 19 characters of date and time plus at least one for the zone; this also keeps the fixed
  // indexes below in range.
  if (s.size() < 20) return false;
  // Seconds go up to 60 to admit a leap second.
  if (!digits(s, 0, 4, 0, 9999) || s[4] != '-' || !digits(s, 5, 2, 1, 12) || s[7] != '-' ||
      !digits(s, 8, 2, 1, 31) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, 0, 23) ||
      s[13] != ':' || !digits(s, 14, 2, 0, 59) || s[16] != ':' || !digits(s, 17, 2, 0, 60)) {
    return false;
  }
  std::size_t pos = 19;
  // A fraction needs at least one digit after the point: ".5Z" goes on to the zone, ".Z" fails.
  if (s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) return pos + 1 == s.size();
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    // An offset such as "+05:30" takes exactly six characters and must end the text. The length is
    // compared first, which makes the indexes after it valid.
    return pos + 6 == s.size() && digits(s, pos + 1, 2, 0, 23) && s[pos + 3] == ':' &&
           digits(s, pos + 4, 2, 0, 59);
  }
  return false;
}

bool is_https_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // Without flags libcurl does not guess a scheme, so "example.org/x" fails here instead of
  // passing as some default.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  // Both start as null because the chain below may stop before setting them, and curl_free accepts
  // null. The two reads must succeed before the strings are looked at.
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            std::string_view(scheme) == "https" && *host != '\0';
  curl_free(scheme);
  curl_free(host);
  return ok;
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  // Duplicate keys are refused: the parser itself keeps the last one silently.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  // Keeps one set of seen keys for each open object, the innermost at the back. {"a":{"a":1}} is
  // therefore accepted, while {"a":1,"a":2} sets duplicate. Returning true tells the parser to
  // keep the value.
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == json::parse_event_t::key && !open_objects.empty()) {
      if (!open_objects.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  // The last argument turns exceptions off: bad JSON gives a discarded value, tested next.
  json doc = json::parse(text.begin(), text.end(), watch, false);
  if (doc.is_discarded()) return std::unexpected("the manifest is not JSON");
  if (duplicate) return std::unexpected("the manifest has a duplicate key");
  if (!doc.is_object()) return std::unexpected("the manifest is not a JSON object");
  // Has to come before the string_member and at calls below, which rely on the four members being
  // there.
  if (auto e = check_members(doc, {"version", "notes", "pub_date", "platforms"}, "the manifest");
      !e.empty()) {
    return std::unexpected(e);
  }
  Manifest m;
  auto version = string_member(doc, "version");
  if (!version) return std::unexpected(version.error());
  auto parsed = parse_version(*version);
  if (!parsed) return std::unexpected("\"version\" is not a semantic version: " + *version);
  m.version_text = *version;
  m.version = *parsed;
  auto notes = string_member(doc, "notes");
  if (!notes) return std::unexpected(notes.error());
  m.notes = *notes;
  auto date = string_member(doc, "pub_date");
  if (!date) return std::unexpected(date.error());
  if (!is_rfc3339(*date)) return std::unexpected("\"pub_date\" is not an RFC 3339 time: " + *date);
  m.pub_date = *date;
  const auto& platforms = doc.at("platforms");
  if (!platforms.is_object()) return std::unexpected("\"platforms\" is not an object");
  // One bad platform refuses the whole manifest, even if it is not the one this machine needs. An
  // empty "platforms" object passes, so a caller has to expect that its platform is absent.
  for (const auto& item : platforms.items()) {
    const std::string where = "the platform \"" + item.key() + "\"";
    const auto& entry = item.value();
    if (item.key().empty()) return std::unexpected("a platform has an empty name");
    if (!entry.is_object()) return std::unexpected(where + " is not an object");
    if (auto e = check_members(entry, {"url", "signature"}, where); !e.empty()) {
      return std::unexpected(e);
    }
    auto url = string_member(entry, "url");
    if (!url) return std::unexpected(where + ": " + url.error());
    if (!is_https_url(*url)) return std::unexpected(where + ": \"url\" is not an https address");
    auto sig_text = string_member(entry, "signature");
    if (!sig_text) return std::unexpected(where + ": " + sig_text.error());
    auto sig = parse_signature(*sig_text);
    if (!sig) return std::unexpected(where + ": \"signature\": " + sig.error());
    m.platforms.emplace(item.key(), PlatformEntry{*url, *sig});
  }
  return m;
}

}  // namespace ovek_updater::detail
