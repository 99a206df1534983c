#pragma once
// Which PC/SC service a test run has: a private one (scripts/private-pcsc.sh, a mount and
// network namespace with its own socket folder and vpcd port) or the machine's.

#include <string>

namespace virtual_card {

// True inside scripts/private-pcsc.sh: OVEK_PRIVATE_PCSC names this process's own mount and
// network namespaces (an inherited value from another namespace does not count).
bool in_private_pcsc();

// The lock by which the tests that share one vpcd reader take turns: beside the private
// service's socket when there is one, else one for the whole machine.
std::string reader_lock_path();

}  // namespace virtual_card
