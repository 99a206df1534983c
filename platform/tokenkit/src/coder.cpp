/*
 * Turns an object into JSON text and back. Archiving lets the object write typed values into a
 * map, then wraps them with its class name. Unarchiving checks the whole text first, finds the
 * class among the registered extensions and lets its archiving initialiser read the values. Any
 * failure on that way back gives the same CorruptedData error.
 */
#include "tk/coder.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace tk {
namespace {

using nlohmann::json;

// {"class": name, "values": {key: {"int64": n} | {"bool": b} | {"string": s}}}
std::optional<CodedValue> read_value(const json& v) {
  // Exactly one member, so the type tag is unambiguous: {"int64": 5} is read, {"int64": 5, "bool":
  // true} is refused.
  if (!v.is_object() || v.size() != 1) return std::nullopt;
  const auto it = v.begin();
  const std::string& type = it.key();
  const json& value = it.value();
  if (type == "int64") {
    // The JSON parser stores non-negative integers as unsigned, so -3 takes this branch and 5 the
    // next one. There 9223372036854775808, one past the int64 maximum, is refused instead of
    // wrapping to a negative number. A fraction such as 1.5 matches neither.
    if (value.is_number_integer() && !value.is_number_unsigned()) return CodedValue(value.get<std::int64_t>());
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return CodedValue(static_cast<std::int64_t>(value.get<std::uint64_t>()));
    }
    return std::nullopt;
  }
  if (type == "bool" && value.is_boolean()) return CodedValue(value.get<bool>());
  if (type == "string" && value.is_string()) return CodedValue(value.get<std::string>());
  return std::nullopt;
}

}  // namespace

// Writing a key again replaces the earlier value, even one of another type.
void KeyedArchiver::encode_int64(const std::string& key, std::int64_t value) { values_[key] = value; }
void KeyedArchiver::encode_bool(const std::string& key, bool value) { values_[key] = value; }
void KeyedArchiver::encode_string(const std::string& key, std::string value) { values_[key] = std::move(value); }

std::vector<std::uint8_t> KeyedArchiver::archive(const Object& object) {
  KeyedArchiver coder;
  object.encode_with_coder(coder);
  json values = json::object();
  for (const auto& [key, value] : coder.values_) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
      values[key] = json{{"int64", *i}};
    } else if (const auto* b = std::get_if<bool>(&value)) {
      values[key] = json{{"bool", *b}};
    } else {
      values[key] = json{{"string", std::get<std::string>(value)}};
    }
  }
  const json archive{{"class", std::string(object.class_name())}, {"values", std::move(values)}};
  const std::string text = archive.dump();
  return {text.begin(), text.end()};
}

KeyedUnarchiver::KeyedUnarchiver(std::map<std::string, CodedValue> values) : values_(std::move(values)) {}

bool KeyedUnarchiver::contains(const std::string& key) const { return values_.contains(key); }

// Empty both when the key is missing and when its value has another type; nothing is converted, so
// a bool is not read as 0 or 1. The other decoders follow the same rule.
std::optional<std::int64_t> KeyedUnarchiver::decode_int64(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (const auto* v = std::get_if<std::int64_t>(&it->second)) return *v;
  return std::nullopt;
}

std::optional<bool> KeyedUnarchiver::decode_bool(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (const auto* v = std::get_if<bool>(&it->second)) return *v;
  return std::nullopt;
}

std::optional<std::string> KeyedUnarchiver::decode_string(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (const auto* v = std::get_if<std::string>(&it->second)) return *v;
  return std::nullopt;
}

std::expected<std::shared_ptr<Object>, Error> KeyedUnarchiver::unarchive(std::span<const std::uint8_t> bytes) {
  const auto corrupted = std::unexpected(Error(ErrorCode::CorruptedData));
  json archive = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  // With parser exceptions off, malformed text comes back as a discarded value. The size check,
  // together with the two look-ups below, refuses any member besides "class" and "values".
  if (archive.is_discarded() || !archive.is_object() || archive.size() != 2) return corrupted;
  auto cls = archive.find("class");
  auto vals = archive.find("values");
  if (cls == archive.end() || !cls->is_string() || vals == archive.end() || !vals->is_object()) return corrupted;

  std::map<std::string, CodedValue> values;
  for (const auto& [key, value] : vals->items()) {
    auto v = read_value(value);
    if (!v) return corrupted;
    values.emplace(key, std::move(*v));
  }
  // Only classes of extensions registered beforehand can be found, so the extension must be loaded
  // before its objects are unarchived.
  const ClassInfo* info = find_class(cls->get<std::string>());
  if (info == nullptr || info->create_with_coder == nullptr) return corrupted;
  KeyedUnarchiver coder(std::move(values));
  auto object = info->create_with_coder(coder);
  if (!object) return corrupted;
  return object;
}

}  // namespace tk
