#pragma once
// Why the card library's settings file (terminal key sets, issuing-CA certificates) gives
// the library less than it needs. The library reads the file as it always does (a faulty
// part leaves its table empty, and every card then reads as unsupported); this says why, for
// the programs to log once.

#include <filesystem>
#include <string>
#include <vector>

namespace dnie_core::settings {

// One English line per problem of the file in use ($OVEK_CARD_SETTINGS, else the path fixed
// at build time), each naming the file and the line or member at fault and what is wrong;
// empty when there is nothing to say. A file that users other than its owner may read gets a
// line too: it holds the terminals' private exponents. Never holds a secret.
std::vector<std::string> problems();
std::vector<std::string> problems(const std::filesystem::path& file);

}  // namespace dnie_core::settings
