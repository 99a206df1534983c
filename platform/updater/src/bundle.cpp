/*
 * Finds the version an unpacked tree declares, by opening its property list without following
 * links and parsing it with a small strict reader. The file is read into memory under a size
 * limit, split into a flat list of tags and text, and then walked with one index that expects
 * plist, dict and key/value pairs. Only the top-level dictionary is searched; other values are
 * skipped as balanced elements. Input outside the accepted form ends in an error text, which is
 * passed up to the caller.
 */
#include "bundle.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "ovek/unique_fd.hpp"

namespace ovek_updater::detail {
namespace {

constexpr std::string_view kKey = "CFBundleShortVersionString";

struct Token {
  enum Kind { Open, Close, Empty, Text } kind;
  std::string text;  // the element's name, or the decoded text
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool blank(std::string_view s) {
  for (char c : s) {
    if (!is_space(c)) return false;
  }
  return true;
}

// Needs a valid code point; decode_text checks the range before calling. Example: U+20AC is below
// 0x10000 and gives three bytes, 0xE0 | 2 = E2, 0x80 | 2 = 82 and 0x80 | 0x2C = AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Character data with the five named entities and character references replaced.
std::optional<std::string> decode_text(std::string_view raw) {
  std::string out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    // With no '&' left, amp is npos and substr takes the whole rest, so the loop can stop right
    // after. Replaced text is not scanned again: "&amp;lt;" becomes the four characters "&lt;",
    // not '<'.
    out.append(raw.substr(0, amp));
    if (amp == std::string_view::npos) break;
    raw.remove_prefix(amp + 1);
    auto semi = raw.find(';');
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view name = raw.substr(0, semi);
    raw.remove_prefix(semi + 1);
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      std::string_view digits = name.substr(hex ? 2 : 1);
      // Six digits reach at most 0xFFFFFF, so cp cannot overflow its 32 bits before the range
      // check below.
      if (digits.empty() || digits.size() > 6) return std::nullopt;
      std::uint32_t cp = 0;
      for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
        if (d < 0) return std::nullopt;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      }
      // Zero, values past the end of Unicode and the UTF-16 surrogates have no valid UTF-8 form in
      // a text, so the whole input is refused.
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      append_utf8(out, cp);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':';
}

// Elements and text; declarations, processing instructions and comments are dropped.
std::expected<std::vector<Token>, std::string> tokens_of(std::string_view s) {
  std::vector<Token> out;
  while (!s.empty()) {
    auto lt = s.find('<');
    // Anything before the next '<' is text. At the end of input lt is npos, the rest becomes the
    // last text token and the loop ends.
    if (lt != 0) {
      auto text = decode_text(s.substr(0, lt));
      if (!text) return std::unexpected("the property list has an unknown entity");
      out.push_back({Token::Text, std::move(*text)});
      if (lt == std::string_view::npos) break;
      s.remove_prefix(lt);
    }
    if (s.starts_with("<!--")) {
      // The search starts after the four opening characters, so the dashes of "<!-->" cannot also
      // serve as its end.
      auto end = s.find("-->", 4);
      if (end == std::string_view::npos) return std::unexpected("the property list has an open comment");
      s.remove_prefix(end + 3);
      continue;
    }
    if (s.starts_with("<?")) {
      auto end = s.find("?>", 2);
      if (end == std::string_view::npos) return std::unexpected("the property list is cut short");
      s.remove_prefix(end + 2);
      continue;
    }
    if (s.starts_with("<!")) {
      auto end = s.find('>');
      // A '[' before the first '>' means an internal subset, which could define entities this
      // reader does not know. CDATA sections also begin with "<![" and are refused here too.
      if (end == std::string_view::npos || s.substr(0, end).find('[') != std::string_view::npos) {
        return std::unexpected("the property list's document type is not a plain one");
      }
      s.remove_prefix(end + 1);
      continue;
    }
    auto gt = s.find('>');
    if (gt == std::string_view::npos) return std::unexpected("the property list is cut short");
    std::string_view tag = s.substr(1, gt - 1);
    s.remove_prefix(gt + 1);
    Token t{Token::Open, {}};
    if (tag.starts_with("/")) {
      t.kind = Token::Close;
      tag.remove_prefix(1);
    } else if (tag.ends_with("/")) {
      t.kind = Token::Empty;
      tag.remove_suffix(1);
    }
    std::size_t n = 0;
    while (n < tag.size() && name_char(tag[n])) ++n;
    // The name must be followed by white space or the end of the tag. For plist version="1.0" n
    // stops at 5, on a space, and the attributes are ignored; a closing tag may have nothing but
    // white space after its name.
    if (n == 0 || (n < tag.size() && !is_space(tag[n])) || (t.kind == Token::Close && !blank(tag.substr(n)))) {
      return std::unexpected("the property list has a malformed tag");
    }
    t.text = std::string(tag.substr(0, n));
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> short_version_of_plist(std::string_view text) {
  auto parsed = tokens_of(text);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<Token> tokens;
  for (auto& t : *parsed) {
    // Dropping the white space between elements lets the walk below expect tags side by side. It
    // also means <string> </string> counts as an empty string.
    if (t.kind != Token::Text || !blank(t.text)) tokens.push_back(std::move(t));
  }
  std::size_t i = 0;
  // The bounds test comes first, so running out of tokens simply reads as "no match" and ends in
  // an error, never in a read past the end.
  auto next_is = [&](Token::Kind kind, std::string_view name) {
    return i < tokens.size() && tokens[i].kind == kind && tokens[i].text == name;
  };
  const std::string bad = "the property list is not a dictionary of the expected form";
  if (!next_is(Token::Open, "plist")) return std::unexpected(bad);
  ++i;
  if (!next_is(Token::Open, "dict")) return std::unexpected(bad);
  ++i;
  std::optional<std::string> found;
  // Each round consumes one key and its value. For our key with <string>0.2.0</string> it takes
  // six tokens: open, text and close for the key, and the same for the value.
  while (!next_is(Token::Close, "dict")) {
    // <key>name</key>
    if (!next_is(Token::Open, "key")) return std::unexpected(bad);
    ++i;
    std::string key;
    // The text token is optional, because an empty <key></key> produces none.
    if (i < tokens.size() && tokens[i].kind == Token::Text) key = tokens[i++].text;
    if (!next_is(Token::Close, "key")) return std::unexpected(bad);
    ++i;
    if (i >= tokens.size()) return std::unexpected(bad);
    const Token& value = tokens[i];
    const bool ours = key == kKey;
    // Refusing a repeated key avoids choosing between two versions; found is set even for an empty
    // string, so that counts as the first one.
    if (ours && found) return std::unexpected("the property list names " + std::string(kKey) + " twice");
    // A self-closing value such as <true/> is a single token with nothing to skip. For our key,
    // <string/> means the empty string.
    if (value.kind == Token::Empty) {
      if (ours) {
        if (value.text != "string") return std::unexpected(std::string(kKey) + " is not a string");
        found = "";
      }
      ++i;
      continue;
    }
    if (value.kind != Token::Open) return std::unexpected(bad);
    if (ours) {
      if (value.text != "string") return std::unexpected(std::string(kKey) + " is not a string");
      ++i;
      std::string v;
      if (i < tokens.size() && tokens[i].kind == Token::Text) v = tokens[i++].text;
      if (!next_is(Token::Close, "string")) return std::unexpected(bad);
      ++i;
      found = std::move(v);
      continue;
    }
    // Another value, skipped whole: elements must close in the order they opened.
    std::vector<std::string_view> open{value.text};
    ++i;
    while (!open.empty()) {
      if (i >= tokens.size()) return std::unexpected(bad);
      const Token& t = tokens[i++];
      if (t.kind == Token::Open) {
        open.push_back(t.text);
      } else if (t.kind == Token::Close) {
        if (t.text != open.back()) return std::unexpected(bad);
        open.pop_back();
      }
    }
  }
  ++i;
  // The closing plist tag must be the very last token, which rules out further elements or text
  // after it.
  if (!next_is(Token::Close, "plist") || i + 1 != tokens.size()) return std::unexpected(bad);
  if (!found) return std::unexpected("the property list has no " + std::string(kKey));
  return *found;
}

std::expected<std::string, std::string> declared_version(const std::filesystem::path& tree) {
  // O_PATH gives a handle that only anchors the look-up below; O_NOFOLLOW with O_DIRECTORY refuses
  // a tree path whose last component is a link.
  ovek::UniqueFd root(open(tree.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return std::unexpected("cannot open the tree: " + std::string(std::strerror(errno)));
  // Zeroed first because openat2 refuses a call with unexpected values in the fields not set here.
  open_how how{};
  // O_NONBLOCK keeps the open from hanging when the name turns out to be a FIFO; the file type is
  // checked afterwards.
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // These flags cover every path component, so a linked "Contents" folder is refused as well,
  // which O_NOFOLLOW alone would not do.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  ovek::UniqueFd file(static_cast<int>(syscall(SYS_openat2, root.get(), "Contents/Info.plist", &how, sizeof how)));
  if (!file.valid()) {
    return std::unexpected("the update has no readable Contents/Info.plist: " + std::string(std::strerror(errno)));
  }
  struct stat st{};
  // Checks the opened descriptor rather than the path, so the file examined is the same one that
  // is read.
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected("the update's Contents/Info.plist is not a file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxInfoPlistBytes) {
    return std::unexpected("the update's Contents/Info.plist is larger than " +
                           std::to_string(kMaxInfoPlistBytes) + " bytes");
  }
  std::string text;
  char buf[4096];
  // The size is enforced again while reading, since the file may grow after fstat. The loop may
  // pass the limit by up to one 4096-byte chunk, and that excess is what the check after it
  // detects.
  while (text.size() <= kMaxInfoPlistBytes) {
    ssize_t n = read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("cannot read the update's Contents/Info.plist: " + std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (text.size() > kMaxInfoPlistBytes) {
    return std::unexpected("the update's Contents/Info.plist is larger than " +
                           std::to_string(kMaxInfoPlistBytes) + " bytes");
  }
  auto version = short_version_of_plist(text);
  if (!version) return std::unexpected("the update's Contents/Info.plist: " + version.error());
  return version;
}

}  // namespace ovek_updater::detail
