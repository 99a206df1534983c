#pragma once
// Failures that no input can cause: print the message and stop.

#include "ovek/fatal.hpp"

namespace dnie_core::detail {

using ovek::fatal;

}  // namespace dnie_core::detail
