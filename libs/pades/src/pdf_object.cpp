// The object model's dictionary and the reader's error values.
#include <algorithm>
#include <ostream>
#include <unordered_map>
#include <utility>

#include "pades/pdf.hpp"

namespace pades::pdf {

// Stores a dictionary as a sequence of entries in insertion order, each key once, and builds the
// reader's error texts. Lookups scan the entries, and set() relies on find() to choose between
// replacing and appending. The ReaderError factories word the failures, and invalid() turns one
// into the library's own Error.
Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) set(e.key, e.value);
}

Dictionary::Dictionary(std::vector<Entry> entries) {
  std::unordered_map<std::string, std::size_t> index;
  entries_.reserve(entries.size());
  for (auto& e : entries) {
    // A repeated key keeps its first position and takes its last value: A=1, B=2, A=3 becomes A=3,
    // B=2. The map copies the key, so the entry can still be moved from below.
    auto [it, fresh] = index.emplace(e.key, entries_.size());
    if (fresh)
      entries_.push_back(std::move(e));
    else
      entries_[it->second].value = std::move(e.value);
  }
}

const Object* Dictionary::find(std::string_view key) const {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.key == key; });
  return it == entries_.end() ? nullptr : &it->value;
}

Object* Dictionary::find(std::string_view key) {
  // Casting const away is sound because this overload runs only on a non-const dictionary.
  return const_cast<Object*>(std::as_const(*this).find(key));
}

void Dictionary::set(std::string key, Object value) {
  if (Object* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  // Appending may reallocate, so pointers obtained from find() must not be used after a new key is
  // set.
  entries_.push_back({std::move(key), std::move(value)});
}

// Order counts: the same keys and values in another order compare unequal.
bool operator==(const Dictionary& a, const Dictionary& b) { return a.entries_ == b.entries_; }

const char* kind_name(Object::Kind kind) {
  switch (kind) {
    case Object::Kind::Null: return "Null";
    case Object::Kind::Boolean: return "Boolean";
    case Object::Kind::Integer: return "Integer";
    case Object::Kind::Real: return "Real";
    case Object::Kind::Name: return "Name";
    case Object::Kind::String: return "String";
    case Object::Kind::Array: return "Array";
    case Object::Kind::Dictionary: return "Dictionary";
    case Object::Kind::Stream: return "Stream";
    case Object::Kind::Reference: return "Reference";
  }
  // Reached only by a value outside the enumerators.
  return "Null";
}

ReaderError ReaderError::type_mismatch(std::string_view expected, Object::Kind found) {
  return ReaderError("type mismatch: expected " + std::string(expected) + ", found " +
                     kind_name(found));
}

ReaderError ReaderError::missing_key(std::string_view key) {
  return ReaderError("missing key /" + std::string(key));
}

ReaderError ReaderError::missing_object(std::uint32_t number, std::uint16_t generation) {
  return ReaderError("object " + std::to_string(number) + " " + std::to_string(generation) +
                     " does not exist");
}

std::ostream& operator<<(std::ostream& os, const ReaderError& e) { return os << e.message(); }

// Only the message survives the conversion; the result is a Pdf error whatever the reader's
// failure was.
Error invalid(ReaderError error) { return Error::Pdf(std::move(error).into_message()); }

}  // namespace pades::pdf
