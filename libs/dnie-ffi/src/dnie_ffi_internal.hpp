#pragma once
// C++ side of the C interface: builds a handle over any card back end. The
// public open functions go through here, and so do tests that need a back end
// of their own (one that records calls or throws).

#include <memory>

#include "dnie.h"
#include "dnie_core/dnie.hpp"

namespace dnie_ffi {

// A new handle that owns `backend`; dnie_close releases both. Aborts on a null
// back end.
DnieHandle* wrap(std::unique_ptr<dnie_core::dnie::Dnie> backend);


}  // namespace dnie_ffi
