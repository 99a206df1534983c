#pragma once
// Marks an entry point of a shared object built with ovek_entry_points (hidden by default).

#define OVEK_EXPORT __attribute__((visibility("default")))
