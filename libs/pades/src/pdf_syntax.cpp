#include "pdf_syntax.hpp"

#include <algorithm>
#include <charconv>

namespace pades::pdf::syntax {

namespace {

// Deep enough for any real document; a deeper object is left to the reader's own order.
constexpr int kMaxDepth = 256;

bool is_space(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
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
bool is_digits(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
std::optional<std::uint64_t> to_number(std::string_view t) {
  if (!is_digits(t)) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  return v;
}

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
    if (!n || !g || token() != "obj") return false;
    number = *n;
    generation = *g;
    return true;
  }

  bool object(Shape& out, int depth) {
    if (depth > kMaxDepth) return false;
    skip();
    if (at_end()) return false;
    const char c = d_[p_];
    if (c == '<' && starts("<<")) return dictionary(out, depth);
    if (c == '<') {
      out.kind = Shape::Kind::HexString;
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
    if (t.empty()) return false;
    if (is_digits(t)) {
      // "n g R" is one object.
      const std::size_t save = p_;
      skip();
      if (is_digits(token())) {
        skip();
        if (token() == "R") return true;
      }
      p_ = save;
    }
    return true;
  }

 private:
  bool dictionary(Shape& out, int depth) {
    out.kind = Shape::Kind::Dictionary;
    p_ += 2;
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
      bool replaced = false;
      for (auto& k : out.keys) {
        if (k.name == key) {
          k.value = std::move(value);  // the last occurrence wins, as in the reader
          replaced = true;
          break;
        }
      }
      if (!replaced) out.keys.push_back({std::move(key), std::move(value)});
    }
  }

  bool literal() {
    int nesting = 0;
    while (p_ < d_.size()) {
      const char c = d_[p_++];
      if (c == '\\') {
        ++p_;
      } else if (c == '(') {
        ++nesting;
      } else if (c == ')') {
        if (--nesting == 0) return true;
      }
    }
    return false;
  }

  std::string name() {
    ++p_;  // "/"
    std::string out;
    while (p_ < d_.size() && is_regular(d_[p_])) {
      const char c = d_[p_];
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
  Scanner s(file, at + 9);
  s.skip();
  return to_number(s.token());
}

std::optional<XrefKind> section_at(std::string_view file, std::uint64_t offset) {
  if (offset >= file.size()) return std::nullopt;
  const auto at = static_cast<std::size_t>(offset);
  if (file.substr(at, 4) == "xref" && at + 4 < file.size() && is_space(file[at + 4]))
    return XrefKind::Table;
  if (file[at] < '0' || file[at] > '9') return std::nullopt;
  Scanner s(file, at);
  std::uint64_t n = 0, g = 0;
  if (!s.header(n, g)) return std::nullopt;
  Shape dict;
  if (!s.object(dict, 0) || dict.kind != Shape::Kind::Dictionary) return std::nullopt;
  bool is_xref = false;
  for (const auto& k : dict.keys)
    if (k.name == "Type") is_xref = k.value.kind == Shape::Kind::Name && k.value.name == "XRef";
  s.skip();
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

std::optional<Shape> table_trailer_shape(std::string_view file, std::uint64_t offset) {
  if (offset >= file.size()) return std::nullopt;
  const auto at = file.find("trailer", static_cast<std::size_t>(offset));
  if (at == std::string_view::npos) return std::nullopt;
  auto shape = object_shape(file, at + 7, false);
  if (!shape || shape->kind != Shape::Kind::Dictionary) return std::nullopt;
  return shape;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> object_stream_header(std::string_view data,
                                                                          std::size_t first) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  Scanner s(data.substr(0, std::min(first, data.size())), 0);
  for (;;) {
    s.skip();
    auto n = to_number(s.token());
    s.skip();
    auto off = to_number(s.token());
    if (!n || !off) return out;
    out.emplace_back(*n, *off);
  }
}

}  // namespace pades::pdf::syntax
