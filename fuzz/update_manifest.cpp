// The update feed's "latest.json" and the semantic versions in it, on any bytes. An accepted
// manifest is a JSON object with exactly its four members, whose version text reads back as
// the version kept, whose every address is https and whose signatures read the same again;
// version precedence is a total order whatever the texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "checks.hpp"
#include "manifest.hpp"
#include "semver.hpp"

namespace {

using namespace ovek_updater::detail;
using fuzz::check;

void check_order(const Version& a, const Version& b) {
  const auto ab = compare(a, b);
  const auto ba = compare(b, a);
  check((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
  check(compare(a, a) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The input as a version, and its two halves against each other.
  static const Version release = *parse_version("0.2.0");
  if (auto v = parse_version(text)) {
    check_order(*v, release);
    check(v->build.empty() == (text.find('+') == std::string_view::npos));
  }
  const auto half = text.size() / 2;
  auto a = parse_version(text.substr(0, half));
  auto b = parse_version(text.substr(half));
  if (a && b) check_order(*a, *b);

  auto m = parse_manifest(text);
  if (!m) {
    check(!m.error().empty());
    return 0;
  }
  const auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  check(!doc.is_discarded() && doc.is_object() && doc.size() == 4);
  check(doc.at("version") == m->version_text && doc.at("notes") == m->notes &&
        doc.at("pub_date") == m->pub_date);
  auto again = parse_version(m->version_text);
  check(again && compare(*again, m->version) == 0 && again->build == m->version.build);
  check(is_rfc3339(m->pub_date));
  check(doc.at("platforms").size() == m->platforms.size());
  for (const auto& [name, entry] : m->platforms) {
    check(!name.empty() && is_https_url(entry.url));
    auto sig = parse_signature(doc.at("platforms").at(name).at("signature").get<std::string>());
    check(sig && sig->key_id == entry.signature.key_id &&
          sig->signature == entry.signature.signature &&
          sig->trusted_comment == entry.signature.trusted_comment &&
          sig->global_signature == entry.signature.global_signature);
  }
  return 0;
}
