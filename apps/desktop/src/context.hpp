#pragma once
// The application context: the generated configuration turned into what the shell runs on.

#include <expected>
#include <functional>
#include <string>

#include "shell/context.hpp"

namespace tarnveil_desktop_lib::context {

// Builds the context from the generated configuration; an error when a built-in value
// does not parse.
std::expected<shell::Context, std::string> generated_context();

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it. A build that
// fails writes one line on standard error and ends the process with status 101.
shell::Context build_on_thread(std::function<std::expected<shell::Context, std::string>()> build);

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

}  // namespace tarnveil_desktop_lib::context
