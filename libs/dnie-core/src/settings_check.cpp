/*
 * Collects readable complaints about the card settings file: its permissions, the terminal tables
 * and the list of issuing-CA certificates. Both readers run, terminal::load_tables() for the
 * secrets and load() for the rest, so faults from both can appear in one result. An empty result
 * means that none of these checks found a fault.
 */
#include "dnie_core/settings_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dnie_core/terminal.hpp"
#include "dnie_core/x509.hpp"
#include "settings.hpp"

namespace dnie_core::settings {

std::vector<std::string> problems() { return problems(path()); }

std::vector<std::string> problems(const std::filesystem::path& file) {
  std::vector<std::string> out;
  auto say = [&](std::string line) {
    // Both readers stop at the same fault of a file that does not parse: say it once.
    if (std::find(out.begin(), out.end(), line) == out.end()) out.push_back(std::move(line));
  };
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) {
    say("cannot read the card settings file " + file.string() + ": " + std::strerror(errno));
    return out;
  }
  // Mode 0640 or 0644 is reported and 0600 is not; the checks below run either way.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    say(file.string() + " can be read by users other than its owner, and it holds private keys "
                        "(the terminals' private exponents); make it readable by its owner only");
  }

  if (auto tables = terminal::load_tables(file); !tables) say(tables.error());

  auto doc = load(file);
  if (!doc) {
    say(doc.error());
    return out;
  }
  const auto member = doc->find("issuer_certificates");
  // find() also gives end() for a document that is not an object, so that case gets the same
  // complaint.
  if (member == doc->end() || !member->is_array()) {
    say(file.string() + ": issuer_certificates must be a list (no issuing CA is known without it)");
    return out;
  }
  for (std::size_t i = 0; i < member->size(); ++i) {
    const auto& entry = (*member)[i];
    const std::string where = file.string() + ": issuer_certificates[" + std::to_string(i) + "]";
    // An entry that is not a string is reported like bad base64, and the loop goes on to the next
    // entry.
    const auto der = entry.is_string() ? base64_decode(entry.get_ref<const std::string&>()) : std::nullopt;
    if (!der) {
      say(where + " must be base64 text");
    } else if (!x509::subject_key_identifier(*der)) {
      say(where + " is not a DER certificate");
    }
  }
  return out;
}

}  // namespace dnie_core::settings
