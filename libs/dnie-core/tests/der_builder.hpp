#pragma once
// A tiny DER writer for building certificates field by field in the tests.

#include <initializer_list>
#include <string_view>

#include "dnie_core/types.hpp"
#include "testkit/der.hpp"

namespace dnie_core::test {

using testkit::der::join;
using testkit::der::text;
using testkit::der::tlv;

inline Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, join(parts)); }
inline Bytes set(std::initializer_list<Bytes> parts) { return tlv(0x31, join(parts)); }

}  // namespace dnie_core::test
