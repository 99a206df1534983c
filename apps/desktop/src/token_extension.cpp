#include "token_extension.hpp"

namespace tarnveil_desktop_lib::token_extension {

// The registry tool's invocation lands with the extension's registration.
void register_in_background(shell::App&) {}

}  // namespace tarnveil_desktop_lib::token_extension
