/*
 * Loads card settings from a JSON file while keeping the values under "terminals" away from the
 * JSON library. The file is read into wiped storage and checked by a strict reader, which records
 * where those values lie. One path blanks them in the text and lets the library parse the rest;
 * another returns the last of them as a SecretValue. Both read the file on each call, while a
 * cached copy of the first result serves the whole process. Separate helpers wipe the strings in a
 * JSON value and decode base64.
 */
#include "settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "dnie_core/secret.hpp"
#include "ovek/hex.hpp"
#include "ovek/utf8.hpp"

#ifndef DNIE_CORE_SETTINGS_PATH
// Used when the environment gives no path; a build can define the macro itself to choose another.
#define DNIE_CORE_SETTINGS_PATH "/etc/ovek/card-settings.json"
#endif

namespace dnie_core::settings {

std::filesystem::path path() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv(kPathVariable); env != nullptr && *env != '\0') return env;
  return DNIE_CORE_SETTINGS_PATH;
}

namespace {

// The whole file, read straight into wiped storage: no stream buffer ever holds its text.
std::expected<SecretBytes, std::string> read_all(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot read " + file.string());
  SecretBytes text;
  struct stat st {};
  // The size is only a first guess, so a failed fstat or a size of 0 is no error. The extra byte
  // leaves room for the final read that returns 0: with 1001 bytes reserved, a 1000-byte file
  // needs no growth.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size) + 1);
  for (;;) {
    // A full buffer must grow first, because a read of zero bytes returns 0 and would be taken for
    // the end of the file.
    if (text.size() == text.capacity()) text.reserve(text.capacity() < 4096 ? 4096 : 2 * text.capacity());
    const std::size_t used = text.size();
    text.resize(text.capacity());  // the tail is overwritten by read or cut off below
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) {
      // Cuts off the unread tail, so the retry starts at the same offset.
      text.resize(used);
      continue;
    }
    text.resize(used + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      return std::unexpected("cannot read " + file.string());
    }
  }
  ::close(fd);
  return text;
}

// A strict JSON reader (RFC 8259, as the JSON library reads it: UTF-8 checked, numbers that
// overflow a double refused) over wiped text. It keeps values only under the top-level
// "terminals" member, and notes where each of those values lies in the text.
class Reader {
 public:
  // Only a reference is kept, so the text must outlive the Reader.
  explicit Reader(const SecretBytes& text) : t_(text) {}

  // A member name may repeat. Each "terminals" value gets a span, so load() can blank them all,
  // but only the last value is kept.
  struct Result {
    std::vector<std::pair<std::size_t, std::size_t>> terminals;  // [begin, end) of each value
    std::optional<SecretValue> last;                             // the last one's value
  };

  // Where reading stopped: at the fault when read() gave none.
  std::size_t position() const { return p_; }

  // Whether the text is one JSON object (after an optional byte-order mark).
  std::optional<Result> read() {
    if (t_.size() >= 3 && t_[0] == 0xEF && t_[1] == 0xBB && t_[2] == 0xBF) p_ = 3;
    space();
    if (p_ >= t_.size() || t_[p_] != '{') return std::nullopt;
    Result out;
    ++p_;
    space();
    if (peek() == '}') {
      ++p_;
    } else {
      for (;;) {
        SecretString key;
        space();
        // A name is required after each comma, so {"a":1,} fails here.
        if (!string(&key)) return std::nullopt;
        space();
        if (peek() != ':') return std::nullopt;
        ++p_;
        space();
        const bool wanted = key == "terminals";
        // The span starts at the value's first byte, past the spaces, and ends just after its last
        // one: in {"terminals": [1,2]} it is [14, 19).
        const std::size_t begin = p_;
        SecretValue value;
        // With a null pointer the value is checked by the same grammar but not collected.
        if (!this->value(wanted ? &value : nullptr, 1)) return std::nullopt;
        if (wanted) {
          out.terminals.emplace_back(begin, p_);
          out.last = std::move(value);
        }
        space();
        if (peek() == ',') {
          ++p_;
          continue;
        }
        if (peek() != '}') return std::nullopt;
        ++p_;
        break;
      }
    }
    space();
    // The JSON library ends its input at a null byte after the value; so does this reader.
    if (p_ != t_.size() && t_[p_] != 0) return std::nullopt;
    return out;
  }

 private:
  static constexpr int kMaxDepth = 512;

  // The -1 at the end of the text matches no character, so comparisons need no bounds check, and a
  // null byte stays distinct from the end.
  int peek() const { return p_ < t_.size() ? t_[p_] : -1; }

  void space() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r'))
      ++p_;
  }

  // Looks at the word alone: in truex it accepts true, and the caller then fails on the x, where
  // it needs a comma or a closing bracket.
  bool literal(std::string_view word) {
    if (t_.size() - p_ < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
      if (t_[p_ + i] != static_cast<std::uint8_t>(word[i])) return false;
    p_ += word.size();
    return true;
  }

  // `out` receives the value when given.
  bool value(SecretValue* out, int depth) {
    // Each nested array or object is one more recursive call, so this bound limits stack use.
    // Members of the top object are at depth 1.
    if (depth > kMaxDepth) return false;
    switch (peek()) {
      case '{': {
        ++p_;
        if (out) out->kind = SecretValue::Kind::Object;
        space();
        if (peek() == '}') {
          ++p_;
          return true;
        }
        for (;;) {
          space();
          SecretString key;
          if (!string(out ? &key : nullptr)) return false;
          space();
          if (peek() != ':') return false;
          ++p_;
          space();
          SecretValue item;
          if (!value(out ? &item : nullptr, depth + 1)) return false;
          // Repeated names are all kept, in file order, which lets SecretValue::find pick the
          // last.
          if (out) out->members.push_back({std::move(key), std::move(item)});
          space();
          if (peek() == ',') {
            ++p_;
            continue;
          }
          if (peek() != '}') return false;
          ++p_;
          return true;
        }
      }
      case '[': {
        ++p_;
        if (out) out->kind = SecretValue::Kind::Array;
        space();
        if (peek() == ']') {
          ++p_;
          return true;
        }
        for (;;) {
          space();
          SecretValue item;
          if (!value(out ? &item : nullptr, depth + 1)) return false;
          if (out) out->items.push_back(std::move(item));
          space();
          if (peek() == ',') {
            ++p_;
            continue;
          }
          if (peek() != ']') return false;
          ++p_;
          return true;
        }
      }
      case '"':
        if (out) out->kind = SecretValue::Kind::String;
        return string(out ? &out->text : nullptr);
      case 't':
      case 'f':
        if (out) out->kind = SecretValue::Kind::Boolean;
        return literal(peek() == 't' ? "true" : "false");
      case 'n':
        return literal("null");
      default:
        // As with booleans, only the kind is recorded, not the value. A stray character or the end
        // of the text also lands here and fails in number().
        if (out) out->kind = SecretValue::Kind::Number;
        return number();
    }
  }

  bool digits() {
    const std::size_t start = p_;
    while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    return p_ > start;
  }

  bool number() {
    const std::size_t start = p_;
    if (peek() == '-') ++p_;
    // A leading 0 must stand alone: for 012 only the 0 is taken, and the caller then fails on the
    // 1.
    if (peek() == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!digits()) return false;
    }
    // A number too large for a double is an error for the JSON library; a tiny one is 0.
    const char* first = reinterpret_cast<const char*>(t_.data() + start);
    const char* last = reinterpret_cast<const char*>(t_.data() + p_);
    double v = 0;
    const auto [end, ec] = std::from_chars(first, last, v);
    // from_chars reports overflow and underflow alike, so huge() tells them apart: 1e999 is
    // refused, 1e-999 passes.
    if (ec == std::errc::result_out_of_range) return !huge(std::string_view(first, last - first));
    return ec == std::errc{} && end == last && std::isfinite(v);
  }

  // Whether a number out of a double's range is so by being large (not by being tiny).
  static bool huge(std::string_view n) {
    long long magnitude = 0;  // decimal position of the first significant digit
    std::size_t i = n[0] == '-' ? 1 : 0;
    bool seen = false;
    long long position = 0;
    for (; i < n.size() && n[i] != 'e' && n[i] != 'E'; ++i) {
      if (n[i] == '.') {
        position = 0;
        // Sets magnitude only if no nonzero digit came before the point: 0.001 gives -3, while
        // 123.4 keeps the 3 counted from its integer digits.
        for (std::size_t j = i + 1; j < n.size() && n[j] >= '0' && n[j] <= '9'; ++j) {
          --position;
          if (!seen && n[j] != '0') {
            seen = true;
            magnitude = position;
          }
        }
        break;
      }
      if (!seen && n[i] != '0') seen = true;
      if (seen) ++magnitude;
    }
    // All digits are zero, so no exponent can make the number large.
    if (!seen) return false;
    const auto e = n.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::string_view exp = n.substr(e + 1);
      const bool negative = !exp.empty() && exp[0] == '-';
      if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
      long long x = 0;
      for (char c : exp) {
        // The cap keeps a long run of exponent digits from overflowing x.
        x = std::min<long long>(x * 10 + (c - '0'), 1'000'000'000);
      }
      magnitude += negative ? -x : x;
    }
    // 123.4e400 gives 3 + 400 = 403, too large; 0.001e-400 gives -3 - 400 = -403, too small. The
    // exact border is unimportant, as number() asks only about values outside a double's range.
    return magnitude > 0;
  }

  // Gives -1 if fewer than four bytes are left or one is not a hex digit; 00e9 gives 14 * 16 + 9 =
  // 233.
  int hex4() {
    if (t_.size() - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const std::uint8_t c = t_[p_++];
      const int d = ovek::hex::digit_value(static_cast<char>(c));
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // One UTF-8 sequence starting at p_ (RFC 3629); its length, or 0.
  std::size_t utf8_length() const {
    const std::size_t left = t_.size() - p_;
    const std::uint8_t c = t_[p_];
    auto cont = [&](std::size_t i, std::uint8_t lo = 0x80, std::uint8_t hi = 0xBF) {
      return i < left && t_[p_ + i] >= lo && t_[p_ + i] <= hi;
    };
    // The narrowed second-byte ranges refuse overlong forms after E0 and F0, surrogates after ED,
    // and code points above U+10FFFF after F4. A sequence cut off by the end of the text fails in
    // cont and gives 0.
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  // A string at p_; its value goes to `out` when given.
  bool string(SecretString* out) {
    // On failure p_ stays where reading stopped, for the error message, and `out` may already hold
    // part of the string.
    if (peek() != '"') return false;
    ++p_;
    while (p_ < t_.size()) {
      const std::uint8_t c = t_[p_];
      if (c == '"') {
        ++p_;
        return true;
      }
      // Raw control characters are refused, so a line break inside a string must be written as an
      // escape.
      if (c < 0x20) return false;
      if (c != '\\') {
        const std::size_t n = utf8_length();
        if (n == 0) return false;
        if (out) out->append(reinterpret_cast<const char*>(t_.data() + p_), n);
        p_ += n;
        continue;
      }
      ++p_;
      if (p_ >= t_.size()) return false;
      const std::uint8_t e = t_[p_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          int cp = hex4();
          // Catches both a failed hex4 and a low surrogate with no high one before it.
          if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
          std::uint32_t code = static_cast<std::uint32_t>(cp);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate needs an escaped low one directly after it. D83D then DE00 gives
            // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A -1 from hex4 lies below 0xDC00 and is
            // refused with the rest.
            if (t_.size() - p_ < 2 || t_[p_] != '\\' || t_[p_ + 1] != 'u') return false;
            p_ += 2;
            const int low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((static_cast<std::uint32_t>(cp) - 0xD800) << 10) +
                   (static_cast<std::uint32_t>(low) - 0xDC00);
          }
          if (out) ovek::utf8::encode(*out, static_cast<char32_t>(code));
          // Skips the push_back below, which serves the one-character escapes.
          continue;
        }
        default:
          return false;
      }
      if (out) out->push_back(plain);
    }
    return false;
  }

  const SecretBytes& t_;
  // Moves only past bytes known to exist, so it never exceeds t_.size() and t_.size() - p_ cannot
  // wrap around.
  std::size_t p_ = 0;
};

// Names the line and column (counted from 1, in bytes) where the text stops being JSON.
std::string not_an_object(const std::filesystem::path& file, const SecretBytes& text, std::size_t at) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return file.string() + " is not a JSON object (line " + std::to_string(line) + ", column " +
         std::to_string(at - line_start + 1) + ")";
}

}  // namespace

// The last of several equal keys wins, as for "terminals" itself. The result is null if no key
// matches, and otherwise points into members, so it must not outlive them.
const SecretValue* SecretValue::find(std::string_view key) const noexcept {
  const SecretValue* found = nullptr;
  for (const auto& [k, v] : members)
    if (std::string_view(k.data(), k.size()) == key) found = &v;
  return found;
}

// Error messages name the file and at most a position, never any of its text.
std::expected<nlohmann::json, std::string> load(const std::filesystem::path& file) {
  auto text = read_all(file);
  if (!text) return std::unexpected(text.error());
  Reader reader(*text);
  auto read = reader.read();
  if (!read) return std::unexpected(not_an_object(file, *text, reader.position()));
  // The secrets never reach the JSON library: each "terminals" value becomes a 0.
  for (const auto& [begin, end] : read->terminals) {
    // The length stays the same, so the other spans remain valid, and the 0 keeps the text valid
    // JSON: [1,2] becomes a 0 and four spaces.
    std::fill(text->begin() + static_cast<std::ptrdiff_t>(begin),
              text->begin() + static_cast<std::ptrdiff_t>(end), ' ');
    (*text)[begin] = '0';
  }
  auto doc = nlohmann::json::parse(text->begin(), text->end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(file.string() + " is not a JSON object");
  // Removes the placeholder 0, so callers cannot take it for a setting.
  doc.erase("terminals");
  return doc;
}

// A missing member is not an error: it gives an empty optional, while an unreadable or malformed
// file gives the message.
std::expected<std::optional<SecretValue>, std::string> terminals(const std::filesystem::path& file) {
  auto text = read_all(file);
  if (!text) return std::unexpected(text.error());
  Reader reader(*text);
  auto read = reader.read();
  if (!read) return std::unexpected(not_an_object(file, *text, reader.position()));
  return std::move(read->last);
}

const nlohmann::json& current() {
  // Loaded on the first call, with thread-safe initialisation, and kept until the process ends.
  // Later changes to the file or the environment variable are not seen, and a failed load stays an
  // empty object without its message.
  static const nlohmann::json doc = [] {
    auto loaded = load(path());
    if (!loaded) return nlohmann::json::object();
    return std::move(*loaded);
  }();
  return doc;
}

// Overwrites string values in place at any depth; numbers, booleans and the structure itself stay
// as they are.
void wipe_strings(nlohmann::json& value) noexcept {
  if (value.is_string()) {
    // The reference reaches the stored string itself; wiping a copy would leave the original
    // intact.
    auto& s = value.get_ref<std::string&>();
    wipe(s.data(), s.size());
  } else if (value.is_array()) {
    for (auto& item : value) wipe_strings(item);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Keys are const inside the object; they name fields, not secrets.
      wipe_strings(it.value());
    }
  }
}

// Accepts only whole groups of four from the standard alphabet, without white space. Empty text
// gives empty Bytes, not nullopt.
std::optional<Bytes> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only in the last group; elsewhere value() refuses the = sign.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int v = 0;
      if (j >= 4 - static_cast<std::size_t>(pad)) {
        if (text[i + j] != '=') return std::nullopt;
      } else {
        v = value(text[i + j]);
        if (v < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // TWE= gives 19, 22, 4 and a zero for the padding, so group is 0x4D6100; with pad = 1 only 4D
    // and 61 are written.
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

}  // namespace dnie_core::settings
