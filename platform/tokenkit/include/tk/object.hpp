#pragma once
// The framework's object model: objects that the host may receive from an extension, and the
// class look-up that stands in for the object runtime (a class found by its name).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "tk/export.hpp"

namespace tk {

class KeyedArchiver;
class KeyedUnarchiver;

// Object identifiers and constraint values are "any object": a text or a number here.
using ObjectID = std::variant<std::string, std::int64_t>;
using Constraint = ObjectID;

class TK_API Object : public std::enable_shared_from_this<Object> {
 public:
  virtual ~Object();
  // The name the class is found by (what an archive records).
  virtual std::string_view class_name() const = 0;
  // Archiving; the default writes nothing. Call the base class's first in an override.
  virtual void encode_with_coder(KeyedArchiver& coder) const;
};

// A class of an extension, as the class look-up returns it. Either constructor may be null
// when the class has none.
struct ClassInfo {
  const char* name;
  // The plain initialiser (the principal class: the driver).
  std::shared_ptr<Object> (*create)();
  // The archiving initialiser; null result when the coder's content is refused.
  std::shared_ptr<Object> (*create_with_coder)(const KeyedUnarchiver& coder);
};

// The one symbol an extension exports (see tk/extension.hpp): the class of that name, or
// null. It never throws.
using ClassLookup = const ClassInfo*(const char* name);

// Makes an extension's classes known to the unarchiver (the extension loader does this).
TK_API void register_class_lookup(ClassLookup* lookup);
// The class of that name among the registered extensions, or null.
TK_API const ClassInfo* find_class(std::string_view name);

}  // namespace tk
