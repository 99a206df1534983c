#pragma once
// The exact texts the page receives from the program for the commands the end-to-end suites
// call, with the virtual DNIe in the reader and the card handle's mock card, members in the
// order the page must see them.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "dnie_core/certificates.hpp"
#include "virtual_card/client.hpp"

namespace e2e::replies {

inline std::string quoted(const std::string& text) { return nlohmann::json(text).dump(-1, ' ', true); }

inline const std::string kCardStatus =
    R"({"ok":true,"value":{"readers":[{"name":"Tarnveil Mock Reader","cardPresent":true}],)"
    R"("card":{"kind":"ready","reader":"Tarnveil Mock Reader","version":"v4"}}})";
inline const std::string kPinAttempts = R"({"ok":true,"value":{"remaining":3,"max":3,"blocked":false}})";
inline const std::string kNothingSigned =
    R"({"ok":false,"error":{"code":"nothingSigned","message":"no signed PDF to open"}})";

inline std::string unknown_command(const std::string& name) {
  return R"({"ok":false,"error":"command )" + name + R"( not found"})";
}

// One certificate of the panel, valid (more than 30 days left) at `now`.
inline std::string panel_certificate(const dnie_core::certificates::CertificateSummary& s, std::int64_t now) {
  return R"({"issuer":)" + quoted(s.issuer) + R"(,"notBefore":)" + std::to_string(s.not_before) +
         R"(,"notAfter":)" + std::to_string(s.not_after) + R"(,"validity":"valid","daysLeft":)" +
         std::to_string((s.not_after - now) / 86'400) + "}";
}

// "card_panel" once the token host has published the virtual DNIe.
inline std::string panel_ready(const dnie_core::certificates::CertificateSummary& auth,
                               const dnie_core::certificates::CertificateSummary& sign, std::int64_t now) {
  return R"({"ok":true,"value":{"kind":"ready","holder":{"name":)" + quoted(auth.name) +
         R"(},"reader":{"name":)" + quoted(virtual_card::kReader) + R"(,"version":"v4"},"authentication":)" +
         panel_certificate(auth, now) + R"(,"signing":)" + panel_certificate(sign, now) + "}}";
}

}  // namespace e2e::replies
