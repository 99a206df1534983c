#pragma once
// The framework is one shared library that the token host and every extension link, so its
// types (and their type information) are the same on both sides of dlopen. Only what is
// marked here is exported.

#include "ovek/export.hpp"

#define TK_API OVEK_EXPORT
