/*
 * Reads PDF syntax straight from bytes with two cursors of different strictness. Scanner is
 * lenient: it skips comments, decodes # escapes and builds a Shape that owns its strings, and it
 * serves the lookups of headers, trailers, cross-reference sections and object outlines.
 * StrictReader gives up at the first doubtful byte, so success means plain syntax; it fills a
 * TreeNode or merely confirms that an object parses. Every public function sets up a cursor over
 * the caller's view and drops it on return, so no state passes between calls. Failure discards
 * partial results, except that object_stream_header returns the pairs read so far.
 */
#include "pdf_syntax.hpp"

#include "ovek/hex.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace pades::pdf::syntax {

namespace {

// Deep enough for any real document; a deeper object is left to the reader's own order.
constexpr int kMaxDepth = 256;

// NUL counts as white space here, as PDF defines it. is_plain_space leaves it out, so a NUL
// between tokens passes the Scanner but stops the StrictReader.
bool is_space(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
// A delimiter ends a token without any space before it, which is why "/Type/Page" reads as two
// names and "obj<<" as a keyword and a dictionary.
bool is_delimiter(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '[': case ']': case '{': case '}': case '/':
    case '%':
      return true;
    default:
      return false;
  }
}
bool is_regular(char c) { return !is_space(c) && !is_delimiter(c); }
// Empty text is no number. At the end of the data token() returns an empty view, and this test
// turns it into a failure in to_number.
bool is_digits(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}
// A negative result means the character is no hex digit; callers test the sign before using the
// value.
int hex_value(char c) { return ovek::hex::digit_value(c); }
// Takes digits only, so a sign is refused. Overflow is reported, not wrapped: 18446744073709551615
// is read, 18446744073709551616 gives nullopt.
std::optional<std::uint64_t> to_number(std::string_view t) {
  if (!is_digits(t)) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// Steps over the literal string whose "(" is at `p`, escapes and nested parentheses
// included; false when the data ends first.
bool skip_literal(std::string_view d, std::size_t& p) {
  // The loop reads the opening "(" itself, so `p` must be on it and not after it. For "(a(b)c)"
  // the count goes 1, 2, 1, 0 and the scan stops just after the last ")".
  int nesting = 0;
  while (p < d.size()) {
    const char c = d[p++];
    if (c == '\\') {
      if (p >= d.size()) return false;
      // The escaped character is passed over uncounted, so "\)" does not close the string. An
      // octal escape needs nothing more, as its remaining digits are ordinary characters here.
      ++p;
    } else if (c == '(') {
      ++nesting;
    } else if (c == ')') {
      if (--nesting == 0) return true;
    }
  }
  return false;
}

// p_ must never exceed d_.size(), because substr throws beyond the end; each step forward is made
// only after looking at the bytes it covers. After a method returns false the position means
// nothing, and the callers give up.
class Scanner {
 public:
  Scanner(std::string_view data, std::size_t pos) : d_(data), p_(pos) {}

  std::size_t pos() const { return p_; }
  bool at_end() const { return p_ >= d_.size(); }

  void skip() {
    while (p_ < d_.size()) {
      if (is_space(d_[p_])) {
        ++p_;
      } else if (d_[p_] == '%') {
        while (p_ < d_.size() && d_[p_] != '\n' && d_[p_] != '\r') ++p_;
      } else {
        break;
      }
    }
  }

  // Returns an empty view, without moving, when the position is on a delimiter or at the end. A
  // loop over tokens has to take that as its stop.
  std::string_view token() {
    const std::size_t start = p_;
    while (p_ < d_.size() && is_regular(d_[p_])) ++p_;
    return d_.substr(start, p_ - start);
  }

  bool starts(std::string_view s) const { return d_.substr(p_, s.size()) == s; }

  // "n g obj"; leaves the position after "obj".
  bool header(std::uint64_t& number, std::uint64_t& generation) {
    skip();
    auto n = to_number(token());
    skip();
    auto g = to_number(token());
    skip();
    // "obj" must be the whole token: "obj<<" passes, "object" does not. The outputs are set only
    // on a full match, though the position has moved either way.
    if (!n || !g || token() != "obj") return false;
    number = *n;
    generation = *g;
    return true;
  }

  // Calls itself for array items and dictionary() for nested dictionaries, one level deeper each
  // time. `out.kind` stays Other for numbers, references, booleans, null and any other bare word,
  // none of which is refused here.
  bool object(Shape& out, int depth) {
    if (depth > kMaxDepth) return false;
    skip();
    if (at_end()) return false;
    const char c = d_[p_];
    // Has to come before the test for a single "<", or a dictionary would be taken for a hex
    // string.
    if (c == '<' && starts("<<")) return dictionary(out, depth);
    if (c == '<') {
      out.kind = Shape::Kind::HexString;
      // The contents are not looked at: the first ">" ends the string, whatever lies before it.
      const auto close = d_.find('>', p_);
      if (close == std::string_view::npos) return false;
      p_ = close + 1;
      return true;
    }
    if (c == '(') {
      out.kind = Shape::Kind::LiteralString;
      return literal();
    }
    if (c == '[') {
      out.kind = Shape::Kind::Array;
      ++p_;
      for (;;) {
        skip();
        if (at_end()) return false;
        if (d_[p_] == ']') {
          ++p_;
          return true;
        }
        Shape item;
        if (!object(item, depth + 1)) return false;
        out.items.push_back(std::move(item));
      }
    }
    if (c == '/') {
      out.kind = Shape::Kind::Name;
      out.name = name();
      return true;
    }
    auto t = token();
    // A stray ")" or ">" gives an empty token. Refusing it keeps the array loop from going round
    // without moving forward.
    if (t.empty()) return false;
    if (is_digits(t)) {
      // "n g R" is one object.
      const std::size_t save = p_;
      skip();
      if (is_digits(token())) {
        skip();
        if (token() == "R") return true;
      }
      // No "R" came, so the look ahead is undone. In "[1 2 3]" the scan returns to just after 1
      // and the array gets three items, while "[1 0 R 5]" gets two.
      p_ = save;
    }
    return true;
  }

 private:
  bool dictionary(Shape& out, int depth) {
    out.kind = Shape::Kind::Dictionary;
    p_ += 2;
    std::unordered_map<std::string, std::size_t> index;  // key -> its place in out.keys
    for (;;) {
      skip();
      if (at_end()) return false;
      if (starts(">>")) {
        p_ += 2;
        return true;
      }
      if (d_[p_] != '/') return false;
      std::string key = name();
      skip();
      if (starts(">>")) return false;
      Shape value;
      if (!object(value, depth + 1)) return false;
      // The last occurrence wins, as in the reader; the index keeps this linear.
      auto [at, fresh] = index.try_emplace(key, out.keys.size());
      // A repeated key keeps its first place and takes the newest value: "/A 1 /B 2 /A 3" leaves
      // A, B in that order, with 3 for A.
      if (fresh)
        out.keys.push_back({std::move(key), std::move(value)});
      else
        out.keys[at->second].value = std::move(value);
    }
  }

  bool literal() { return skip_literal(d_, p_); }

  std::string name() {
    ++p_;  // "/"
    std::string out;
    while (p_ < d_.size() && is_regular(d_[p_])) {
      const char c = d_[p_];
      // "A#20B" decodes to "A B". A "#" without two hex digits after it is kept as an ordinary
      // character.
      if (c == '#' && p_ + 2 < d_.size() && hex_value(d_[p_ + 1]) >= 0 &&
          hex_value(d_[p_ + 2]) >= 0) {
        out.push_back(static_cast<char>(hex_value(d_[p_ + 1]) * 16 + hex_value(d_[p_ + 2])));
        p_ += 3;
      } else {
        out.push_back(c);
        ++p_;
      }
    }
    return out;
  }

  std::string_view d_;
  std::size_t p_;
};


// ---- strict reading ---------------------------------------------------------------------------
// Accepts only syntax that every reader reads alike; whatever it refuses is read by the
// object-model reader as before.

constexpr int kStrictDepth = 32;
constexpr std::size_t kMaxIntegerDigits = 18;  // always fits a signed 64-bit integer

bool is_plain_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
// Printable, and neither a delimiter nor a space: what a token other than a string is made of.
bool is_plain_regular(char c) {
  // Bytes from 0x80 up fail whether char is signed or not: as negative values they miss the first
  // comparison, as positive ones the second.
  return c > 0x20 && c < 0x7F && !is_delimiter(c);
}

class StrictReader {
 public:
  StrictReader(std::string_view data, std::size_t pos) : d_(data), p_(pos) {}

  std::size_t pos() const { return p_; }

  void skip() {
    while (p_ < d_.size() && is_plain_space(d_[p_])) ++p_;
  }

  // A run of plain regular characters, which must end at a space, a delimiter or the end.
  std::optional<std::string_view> word() {
    const std::size_t start = p_;
    while (p_ < d_.size() && is_plain_regular(d_[p_])) ++p_;
    if (p_ == start) return std::nullopt;
    // A byte such as NUL or 0x80 stops the run without being a separator. The whole word is then
    // refused rather than cut short at that byte.
    if (p_ < d_.size() && !is_plain_space(d_[p_]) && !is_delimiter(d_[p_])) return std::nullopt;
    return d_.substr(start, p_ - start);
  }

  // One object. `type`/`kids` receive the values of the top-level dictionary's keys.
  bool object(Object::Kind& kind, int depth, TreeNode* top) {
    // Depth starts at 0, so 31 is the deepest level accepted.
    if (depth >= kStrictDepth) return false;
    skip();
    if (p_ >= d_.size()) return false;
    const char c = d_[p_];
    if (c == '<' && d_.substr(p_, 2) == "<<") {
      kind = Object::Kind::Dictionary;
      // `top` goes no further than this dictionary: item() passes nullptr on, so the /Type or
      // /Count of a nested dictionary cannot overwrite the node's own.
      return dictionary(depth, top);
    }
    if (c == '<') {
      kind = Object::Kind::String;
      for (++p_; p_ < d_.size(); ++p_) {
        if (d_[p_] == '>') {
          ++p_;
          return true;
        }
        if (hex_value(d_[p_]) < 0 && !is_plain_space(d_[p_])) return false;
      }
      return false;
    }
    if (c == '(') {
      kind = Object::Kind::String;
      return literal();
    }
    if (c == '[') {
      kind = Object::Kind::Array;
      ++p_;
      for (;;) {
        skip();
        if (p_ >= d_.size()) return false;
        if (d_[p_] == ']') {
          ++p_;
          return true;
        }
        TreeNode::Kid ignored;
        if (!item(ignored, depth + 1)) return false;
      }
    }
    if (c == '/') {
      kind = Object::Kind::Name;
      return name().has_value();
    }
    TreeNode::Kid value;
    if (!scalar(value)) return false;
    kind = value.reference ? Object::Kind::Reference : value.kind;
    return true;
  }

  // An array item or dictionary value: a reference, or a direct object of some kind.
  bool item(TreeNode::Kid& out, int depth) {
    skip();
    if (p_ >= d_.size()) return false;
    const char c = d_[p_];
    // These four characters open a direct object. All else goes to scalar(), the one place that
    // tells a reference from an integer; a stray delimiter fails there because word() finds
    // nothing.
    if (c == '<' || c == '(' || c == '[' || c == '/') {
      out.reference = false;
      return object(out.kind, depth, nullptr);
    }
    return scalar(out);
  }

  bool literal() { return skip_literal(d_, p_); }

 private:
  bool dictionary(int depth, TreeNode* top) {
    p_ += 2;
    // Keys seen so far: a few in a row to compare with, and a set once there are many.
    std::vector<std::string_view> few;
    std::unordered_set<std::string_view> many;
    auto repeated = [&](std::string_view key) {
      // A filled set marks the switch. Up to 16 keys are compared one by one; the 17th copies them
      // all into the set, and from then on `few` is not consulted. Both hold views into the data,
      // so no key text is copied.
      if (!many.empty()) return !many.insert(key).second;
      if (std::find(few.begin(), few.end(), key) != few.end()) return true;
      few.push_back(key);
      if (few.size() > 16) many.insert(few.begin(), few.end());
      return false;
    };
    for (;;) {
      skip();
      if (p_ >= d_.size()) return false;
      if (d_.substr(p_, 2) == ">>") {
        p_ += 2;
        return true;
      }
      if (d_[p_] != '/') return false;
      auto key = name();
      if (!key || repeated(*key)) return false;
      if (top && *key == "Kids") {
        skip();
        if (p_ >= d_.size() || d_[p_] != '[') return false;  // the reader resolves the rest
        ++p_;
        top->has_kids = true;
        for (;;) {
          skip();
          if (p_ >= d_.size()) return false;
          if (d_[p_] == ']') {
            ++p_;
            break;
          }
          TreeNode::Kid kid;
          // The array counts as one level and its items as the next, the same depth an array
          // reaches through item() and object().
          if (!item(kid, depth + 2)) return false;
          top->kids.push_back(kid);
        }
        // The array is already consumed, so the general value path below must not run for it.
        continue;
      }
      skip();
      // Taken after skip(), so that the slice for /Count starts at the number's first character.
      const std::size_t value_at = p_;
      TreeNode::Kid value;
      if (!item(value, depth + 1)) return false;
      if (top && *key == "Count" && !value.reference && value.kind == Object::Kind::Integer) {
        // At most 18 digits and a sign: it fits.
        std::int64_t count = 0;
        const std::string_view text = d_.substr(value_at, p_ - value_at);
        // std::from_chars accepts "-" but not "+", so "+3" is parsed from its second character. A
        // negative count is stored as it stands.
        const char* begin = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
        if (std::from_chars(begin, text.data() + text.size(), count).ec == std::errc{})
          top->count = count;
      }
      if (top && *key == "Type") {
        if (value.reference) return false;  // the reader resolves it
        // Set before the name is examined, so a direct value of any other kind or name, null
        // included, gives Other. Absent remains only when there is no /Type key.
        top->type = TreeNode::Type::Other;
        if (value.kind == Object::Kind::Name) {
          if (last_name_ == "Page") top->type = TreeNode::Type::Page;
          if (last_name_ == "Pages") top->type = TreeNode::Type::Pages;
        }
      }
    }
  }

  std::optional<std::string_view> name() {
    ++p_;  // "/"
    auto w = word();
    // Names are compared as raw bytes. An escaped spelling such as "/K#69ds" means /Kids but would
    // not match it, nor count as a repeat of it, so any "#" ends the strict reading.
    if (!w || w->find('#') != std::string_view::npos) return std::nullopt;
    last_name_ = *w;
    return w;
  }

  // An integer, a real, true, false, null, or "n g R".
  bool scalar(TreeNode::Kid& out) {
    auto w = word();
    if (!w) return false;
    out.reference = false;
    if (*w == "true" || *w == "false") {
      out.kind = Object::Kind::Boolean;
      return true;
    }
    if (*w == "null") {
      out.kind = Object::Kind::Null;
      return true;
    }
    std::string_view digits = *w;
    // word() never yields an empty view, so the first character exists. A lone sign leaves
    // `digits` empty and is refused further down.
    const bool sign = digits[0] == '+' || digits[0] == '-';
    if (sign) digits.remove_prefix(1);
    const auto point = digits.find('.');
    if (point != std::string_view::npos) {
      const std::string_view whole = digits.substr(0, point), part = digits.substr(point + 1);
      // At least one digit is needed on either side of the point: "5.", ".5" and "-0.25" pass, "."
      // and "1.2.3" do not.
      if (whole.size() + part.size() == 0 || (!whole.empty() && !is_digits(whole)) ||
          (!part.empty() && !is_digits(part)) || whole.size() + part.size() > kMaxIntegerDigits)
        return false;
      out.kind = Object::Kind::Real;
      return true;
    }
    if (!is_digits(digits) || digits.size() > kMaxIntegerDigits) return false;
    out.kind = Object::Kind::Integer;
    // A signed number cannot start a reference, so there is no look ahead.
    if (sign) return true;

    // "n g R" is one object; n, g then anything else are two integers.
    const std::size_t after = p_;
    skip();
    auto g = word();
    if (g && is_digits(*g) && g->size() <= kMaxIntegerDigits) {
      skip();
      if (auto r = word(); r && *r == "R") {
        const auto n = to_number(digits), gen = to_number(*g);
        // The limits guard the narrowing casts below: 2147483647 for the number, 65535 for the
        // generation. A reference outside them fails the whole reading; it is not reread as two
        // integers.
        if (!n || !gen || *n == 0 || *n > 0x7FFFFFFF || *gen > 0xFFFF) return false;
        out.reference = true;
        out.number = static_cast<std::uint32_t>(*n);
        out.generation = static_cast<std::uint16_t>(*gen);
        return true;
      }
    }
    // Goes back to just after the first integer. Besides leaving the next number for the next
    // item, this makes the slice that dictionary() takes for /Count end with the number's last
    // digit.
    p_ = after;
    return true;
  }

  std::string_view d_;
  std::size_t p_;
  // Set by each successful name(), for keys and values alike. It is the value's name only until
  // the next name is read, so dictionary() looks at it straight after item().
  std::string_view last_name_;
};

}  // namespace

std::optional<Shape> object_shape(std::string_view data, std::size_t offset, bool header) {
  if (offset >= data.size()) return std::nullopt;
  Scanner s(data, offset);
  if (header) {
    std::uint64_t n = 0, g = 0;
    if (!s.header(n, g)) return std::nullopt;
  }
  Shape out;
  if (!s.object(out, 0)) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> find_startxref(std::string_view file) {
  const auto at = file.rfind("startxref");
  if (at == std::string_view::npos) return std::nullopt;
  // The 9 steps over the keyword. With no digits after it the token is empty and the result
  // nullopt; whether the number lies inside the file is left to section_at.
  Scanner s(file, at + 9);
  s.skip();
  return to_number(s.token());
}

std::optional<XrefKind> section_at(std::string_view file, std::uint64_t offset) {
  if (offset >= file.size()) return std::nullopt;
  const auto at = static_cast<std::size_t>(offset);
  // The keyword has to be followed by white space, so "xref" as the very last bytes of the file
  // does not count as a table.
  if (file.substr(at, 4) == "xref" && at + 4 < file.size() && is_space(file[at + 4]))
    return XrefKind::Table;
  // header() would skip leading white space. This test insists that the object number starts
  // exactly at the offset.
  if (file[at] < '0' || file[at] > '9') return std::nullopt;
  Scanner s(file, at);
  std::uint64_t n = 0, g = 0;
  if (!s.header(n, g)) return std::nullopt;
  Shape dict;
  if (!s.object(dict, 0) || dict.kind != Shape::Kind::Dictionary) return std::nullopt;
  bool is_xref = false;
  // A Shape holds each key once, so at most one entry decides.
  for (const auto& k : dict.keys)
    if (k.name == "Type") is_xref = k.value.kind == Shape::Kind::Name && k.value.name == "XRef";
  s.skip();
  // The dictionary alone is not enough: without the "stream" keyword after it there is no
  // cross-reference data.
  if (!is_xref || s.token() != "stream") return std::nullopt;
  return XrefKind::Stream;
}

bool object_header_at(std::string_view file, std::uint64_t offset, std::uint64_t number,
                      std::uint64_t generation) {
  if (offset >= file.size()) return false;
  Scanner s(file, static_cast<std::size_t>(offset));
  std::uint64_t n = 0, g = 0;
  return s.header(n, g) && n == number && g == generation;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> object_header(std::string_view file,
                                                                     std::uint64_t offset) {
  if (offset >= file.size()) return std::nullopt;
  Scanner s(file, static_cast<std::size_t>(offset));
  std::uint64_t n = 0, g = 0;
  if (!s.header(n, g)) return std::nullopt;
  return std::pair{n, g};
}

std::optional<Shape> table_trailer_shape(std::string_view file, std::uint64_t offset) {
  if (offset >= file.size()) return std::nullopt;
  // Takes the first "trailer" at or after the offset; the table's entries in between are not
  // parsed.
  const auto at = file.find("trailer", static_cast<std::size_t>(offset));
  if (at == std::string_view::npos) return std::nullopt;
  auto shape = object_shape(file, at + 7, false);
  if (!shape || shape->kind != Shape::Kind::Dictionary) return std::nullopt;
  return shape;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> object_stream_header(std::string_view data,
                                                                          std::size_t first) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  // Cutting the view at `first` keeps the objects' own bytes out of the header. At the end of the
  // cut the token is empty, which ends the loop.
  Scanner s(data.substr(0, std::min(first, data.size())), 0);
  for (;;) {
    s.skip();
    auto n = to_number(s.token());
    s.skip();
    auto off = to_number(s.token());
    // A half pair is dropped: "1 0 2" yields only (1, 0).
    if (!n || !off) return out;
    out.emplace_back(*n, *off);
  }
}

}  // namespace pades::pdf::syntax

namespace pades::pdf::syntax {

std::optional<TreeNode> tree_node(std::string_view data, std::size_t offset, bool in_file) {
  if (offset >= data.size()) return std::nullopt;
  StrictReader r(data, offset);
  if (in_file) {
    // "n g obj", checked against the cross-reference entries when the document was loaded.
    for (int i = 0; i < 2; ++i) {
      r.skip();
      auto w = r.word();
      if (!w || !is_digits(*w)) return std::nullopt;
    }
    r.skip();
    auto obj = r.word();
    if (!obj || *obj != "obj") return std::nullopt;
  }
  r.skip();
  // object() accepts any kind and fills the node only from a dictionary, so other kinds are turned
  // away first; an array would otherwise come back as an empty node.
  if (data.substr(r.pos(), 2) != "<<") return std::nullopt;
  TreeNode node;
  Object::Kind kind = Object::Kind::Null;
  if (!r.object(kind, 0, &node)) return std::nullopt;
  if (in_file) {
    r.skip();
    auto end = r.word();
    if (!end || *end != "endobj") return std::nullopt;
  }
  return node;
}

bool plain_object(std::string_view data, std::size_t offset) {
  // The offset needs no check of its own: object() returns false when the position is at or past
  // the end.
  StrictReader r(data, offset);
  Object::Kind kind = Object::Kind::Null;
  return r.object(kind, 0, nullptr);
}

std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> strict_object_stream_header(
    std::string_view data, std::uint64_t count) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  StrictReader r(data, 0);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t pair[2] = {};
    for (auto& v : pair) {
      r.skip();
      auto w = r.word();
      auto n = w && w->size() <= kMaxIntegerDigits ? to_number(*w) : std::nullopt;
      // One bad number rejects the whole header, whereas object_stream_header keeps the pairs
      // before it.
      if (!n) return std::nullopt;
      v = *n;
    }
    // The vector grows only with pairs really read, so a `count` far beyond the data fails at the
    // first missing word without reserving memory for it.
    out.emplace_back(pair[0], pair[1]);
  }
  return out;
}

}  // namespace pades::pdf::syntax
