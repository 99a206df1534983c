/*
 * Finds the certificate of the CA that issued a leaf, by comparing the leaf's authority key
 * identifier with each candidate's subject key identifier. The candidates are passed in by the
 * caller or come from the settings, which are decoded once and kept.
 */
#include "dnie_core/issuers.hpp"

#include <algorithm>

#include "dnie_core/x509.hpp"
#include "issuers_settings.hpp"
#include "settings.hpp"

namespace dnie_core::issuers {

namespace detail {

std::vector<Bytes> certificates_from_settings(const nlohmann::json& settings) {
  std::vector<Bytes> out;
  const auto member = settings.find("issuer_certificates");
  if (member == settings.end() || !member->is_array()) return out;
  for (const auto& entry : *member) {
    if (!entry.is_string()) continue;
    if (auto der = dnie_core::settings::base64_decode(entry.get_ref<const std::string&>())) {
      out.push_back(std::move(*der));
    }
  }
  return out;
}

}  // namespace detail

const std::vector<Bytes>& configured_certificates() {
  // Built on the first call and kept for the life of the program, so later changes to the settings
  // have no effect here and the returned reference stays valid.
  static const std::vector<Bytes> certificates =
      detail::certificates_from_settings(dnie_core::settings::current());
  return certificates;
}

std::optional<Bytes> issuer_certificate(ByteView leaf, std::span<const Bytes> cas) {
  const auto wanted = x509::authority_key_identifier(leaf);
  // A leaf that does not parse and a leaf without the identifier end the same way, with no issuer.
  if (!wanted || !*wanted) return std::nullopt;
  for (const Bytes& ca : cas) {
    // subject_key_identifier requires the extension value to be an OCTET STRING.
    const auto id = x509::subject_key_identifier(ca);
    // A candidate that does not parse or has no identifier is passed over; the first match in list
    // order wins.
    if (id && *id && std::ranges::equal(**id, **wanted)) return ca;
  }
  return std::nullopt;
}

std::optional<Bytes> issuer_certificate(ByteView leaf) {
  return issuer_certificate(leaf, configured_certificates());
}

}  // namespace dnie_core::issuers
