/*
 * Keeps one process-wide list of class look-up functions and resolves a class name by asking each
 * in turn. The mutex guards the list, and a look-up runs on a copy with the mutex released. Names
 * resolve only through look-ups registered beforehand.
 */
#include "tk/object.hpp"

#include <mutex>
#include <vector>

#include "ovek/immortal.hpp"

namespace tk {
namespace {

// Kept through the exit sequence: a host's thread may still unarchive an operation then.
std::mutex& lookups_mutex() {
  static ovek::Immortal<std::mutex> m;
  return *m;
}

std::vector<ClassLookup*>& lookups() {
  static ovek::Immortal<std::vector<ClassLookup*>> v;
  return *v;
}

}  // namespace

Object::~Object() = default;

void Object::encode_with_coder(KeyedArchiver&) const {}

void register_class_lookup(ClassLookup* lookup) {
  if (lookup == nullptr) return;
  std::lock_guard lock(lookups_mutex());
  // A linear scan keeps each pointer listed once, so registering twice leaves the list unchanged.
  for (auto* known : lookups()) {
    if (known == lookup) return;
  }
  lookups().push_back(lookup);
}

const ClassInfo* find_class(std::string_view name) {
  // Calling the look-ups outside the lock lets one of them register another without deadlock. The
  // first non-null answer wins, in order of registration.
  std::vector<ClassLookup*> copy;
  {
    std::lock_guard lock(lookups_mutex());
    copy = lookups();
  }
  const std::string text(name);
  for (auto* lookup : copy) {
    if (const ClassInfo* info = lookup(text.c_str())) return info;
  }
  return nullptr;
}

}  // namespace tk
