#pragma once
// Keyed archiving, as the framework moves an authentication operation between processes:
// the object's class name and its keyed values become bytes, and the bytes become a new
// object of that class through its archiving initialiser (tk::ClassInfo::create_with_coder).
// Secrets are never archived (a PIN operation's PIN is not part of its archive).

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tk/error.hpp"
#include "tk/export.hpp"
#include "tk/object.hpp"

namespace tk {

using CodedValue = std::variant<std::int64_t, bool, std::string>;

class TK_API KeyedArchiver {
 public:
  void encode_int64(const std::string& key, std::int64_t value);
  void encode_bool(const std::string& key, bool value);
  void encode_string(const std::string& key, std::string value);

  const std::map<std::string, CodedValue>& values() const { return values_; }

  // The archive of one object: its class name and everything its encode_with_coder wrote.
  static std::vector<std::uint8_t> archive(const Object& object);

 private:
  std::map<std::string, CodedValue> values_;
};

class TK_API KeyedUnarchiver {
 public:
  explicit KeyedUnarchiver(std::map<std::string, CodedValue> values);

  bool contains(const std::string& key) const;
  // None when the key is absent or holds another type.
  std::optional<std::int64_t> decode_int64(const std::string& key) const;
  std::optional<bool> decode_bool(const std::string& key) const;
  std::optional<std::string> decode_string(const std::string& key) const;

  // A new object from an archive. CorruptedData when the bytes are not an archive, the
  // class is unknown or has no archiving initialiser, or that initialiser refuses.
  static std::expected<std::shared_ptr<Object>, Error> unarchive(std::span<const std::uint8_t> bytes);

 private:
  std::map<std::string, CodedValue> values_;
};

}  // namespace tk
