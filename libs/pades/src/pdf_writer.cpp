// The serialiser of incremental updates: object text, names, strings, object headers and both
// kinds of cross-reference section. The output format is fixed here, byte for byte.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>
#include <ostream>

#include "ovek/gcc_false_positives.hpp"
#include "ovek/hex.hpp"
#include "pades/pdf.hpp"
#include "pdf_internal.hpp"

namespace pades::pdf {

namespace {

void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

template <class Int>
void append_int(Bytes& b, Int value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 24 characters hold every 64-bit value
  b.insert(b.end(), digits, end);
}

// Decimal, left-padded with zeros to at least `width` digits.
void append_padded(Bytes& b, std::uint64_t value, std::size_t width) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  auto n = static_cast<std::size_t>(end - digits);
  // A value wider than `width` is written in full, never cut, so a caller with fixed columns must
  // check the range first, as write_xref_table_checked does for offsets.
  if (n < width) b.insert(b.end(), width - n, '0');
  b.insert(b.end(), digits, end);
}

// The shortest digits that read back as the same float, laid out without an exponent.
void append_real(Bytes& b, float value) {
  // PDF has no notation for infinity or NaN, so both become 0 and the output stays parseable.
  if (!std::isfinite(value)) {
    append(b, "0");
    return;
  }
  char text[64];
  // Scientific form gives the shortest digits and the exponent separately, and the code below
  // places the point itself, since PDF numbers have no exponent. 1234.5 arrives as "1.2345e+03",
  // which leaves digits "12345" and exponent 3.
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(text, static_cast<std::size_t>(end - text));
  if (!sci.empty() && sci.front() == '-') {
    b.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  auto exp_text = sci.substr(e + 1);
  // std::from_chars takes a "-" but no "+", so the plus sign has to go first.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (exponent >= 0) {
    // The number of digits before the point. For 1234.5 it is 4, giving "1234" and "5"; for 1500
    // the digits "15" are filled up with two zeros and no point is written.
    auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      append(b, digits);
      b.insert(b.end(), whole - digits.size(), '0');
    } else {
      append(b, std::string_view(digits).substr(0, whole));
      b.push_back('.');
      append(b, std::string_view(digits).substr(whole));
    }
  } else {
    append(b, "0.");
    // The first significant digit stands -exponent places after the point: 0.05 has digits "5" and
    // exponent -2, so one zero goes between "0." and "5".
    b.insert(b.end(), static_cast<std::size_t>(-exponent - 1), '0');
    append(b, digits);
  }
}

// "#" is excluded along with the delimiters because it introduces an escape; left bare, a name
// containing it could read back as a different one.
bool name_byte_is_plain(std::uint8_t c) {
  if (c < 0x21 || c > 0x7E) return false;
  switch (c) {
    case '#': case '%': case '(': case ')': case '/': case '<': case '>': case '[': case ']':
    case '{': case '}':
      return false;
    default:
      return true;
  }
}

// By number, then generation; equal ones keep their order. (Not std::stable_sort: its temporary
// buffer is deprecated under clang's C++23 mode with this libstdc++.)
void sort_entries(std::vector<OffsetEntry>& entries) {
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The original index is the last key of the comparison, so no two elements compare equal and an
  // unstable sort still gives one fixed order.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(entries[a].number, entries[a].generation, a) <
           std::tie(entries[b].number, entries[b].generation, b);
  });
  std::vector<OffsetEntry> sorted;
  sorted.reserve(entries.size());
  for (auto i : order) sorted.push_back(entries[i]);
  entries = std::move(sorted);
}

}  // namespace

// Recurses through arrays and, by way of write_dictionary, through dictionaries. A stream at any
// depth makes the whole call fail, and the bytes written up to then stay in `buffer`, so the
// caller has to discard them.
Result<void> write_object(Bytes& buffer, const Object& object) {
  switch (object.kind()) {
    case Object::Kind::Null: append(buffer, "null"); break;
    case Object::Kind::Boolean: append(buffer, *object.get_if<bool>() ? "true" : "false"); break;
    case Object::Kind::Integer: append_int(buffer, *object.get_if<std::int64_t>()); break;
    case Object::Kind::Real: append_real(buffer, *object.get_if<float>()); break;
    case Object::Kind::Name: write_name(buffer, object.get_if<Name>()->bytes); break;
    // Strings are always written in hex, so parentheses, backslashes and binary bytes need no
    // escaping.
    case Object::Kind::String: append(buffer, hex_string(object.get_if<String>()->bytes)); break;
    case Object::Kind::Array: {
      buffer.push_back('[');
      bool first = true;
      for (const auto& item : *object.get_if<Array>()) {
        if (!first) buffer.push_back(' ');
        first = false;
        if (auto r = write_object(buffer, item); !r) return r;
      }
      buffer.push_back(']');
      break;
    }
    case Object::Kind::Dictionary: return write_dictionary(buffer, *object.get_if<Dictionary>());
    // PDF requires streams to be indirect objects, so one cannot be written inline; it has to be
    // reached through a reference.
    case Object::Kind::Stream: return std::unexpected(Error::Unsupported("direct stream object"));
    case Object::Kind::Reference: {
      const auto& r = *object.get_if<Reference>();
      append_int(buffer, r.number);
      buffer.push_back(' ');
      append_int(buffer, r.generation);
      append(buffer, " R");
      break;
    }
  }
  return {};
}

// Each key and each value is followed by one space, as in "<</Count 3 >>"; an empty dictionary is
// "<<>>". Entries come in the container's iteration order.
Result<void> write_dictionary(Bytes& buffer, const Dictionary& dictionary) {
  append(buffer, "<<");
  for (const auto& [key, value] : dictionary) {
    write_name(buffer, key);
    buffer.push_back(' ');
    if (auto r = write_object(buffer, value); !r) return r;
    buffer.push_back(' ');
  }
  append(buffer, ">>");
  return {};
}

// Takes the decoded name without its slash and escapes it byte by byte: "A B" becomes "/A#20B".
// Passing text that is already escaped would escape its "#" again.
void write_name(Bytes& buffer, std::string_view name) {
  buffer.push_back('/');
  for (char ch : name) {
    auto c = static_cast<std::uint8_t>(ch);
    if (name_byte_is_plain(c)) {
      buffer.push_back(c);
    } else {
      buffer.push_back('#');
      ovek::hex::append_byte(buffer, c);
    }
  }
}

std::string hex_upper(ByteView bytes) { return ovek::hex::upper(bytes); }

std::string hex_upper(std::string_view bytes) { return hex_upper(detail::as_bytes(bytes)); }

// GCC 12 false positive on the operator+ (ovek/gcc_false_positives.hpp).
std::string hex_string(ByteView bytes) { OVEK_GCC_NO_WRESTRICT(return "<" + hex_upper(bytes) + ">";) }

std::string hex_string(std::string_view bytes) { return hex_string(detail::as_bytes(bytes)); }

void begin_object(Bytes& buffer, std::vector<OffsetEntry>& offsets, std::uint32_t number,
                  std::uint16_t generation) {
  // The offset is taken before the header is written, so the entry points at the first digit of
  // the object number. It is a file offset only if `buffer` holds the file from its first byte.
  offsets.push_back({number, generation, buffer.size()});
  append_int(buffer, number);
  buffer.push_back(' ');
  append_int(buffer, generation);
  append(buffer, " obj\n");
}

// Groups consecutive object numbers into subsections and needs its input ordered by number.
// Numbers 4, 5, 7 give {0, 2} and {2, 1}, each a start index and a length. A repeated number
// starts a new run.
std::vector<Run> runs(std::span<const OffsetEntry> sorted) {
  std::vector<Run> out;
  std::size_t i = 0;
  while (i < sorted.size()) {
    std::size_t j = i + 1;
    // Widened to 64 bits so that adding 1 to the largest 32-bit number does not wrap to 0.
    while (j < sorted.size() && static_cast<std::uint64_t>(sorted[j - 1].number) + 1 ==
                                    static_cast<std::uint64_t>(sorted[j].number))
      ++j;
    out.push_back({i, j - i});
    i = j;
  }
  return out;
}

void write_xref_table(Bytes& buffer, std::vector<OffsetEntry> entries, std::uint32_t size,
                      std::uint64_t previous, std::string_view trailer_entries) {
  // An entry that cannot be written leaves the buffer as it was rather than break the table.
  (void)detail::write_xref_table_checked(buffer, std::move(entries), size, previous,
                                         trailer_entries);
}

Result<void> detail::write_xref_table_checked(Bytes& buffer, std::vector<OffsetEntry> entries,
                                              std::uint32_t size, std::uint64_t previous,
                                              std::string_view trailer_entries) {
  constexpr std::uint64_t kMaxOffset = 9'999'999'999;  // ten digits
  // Checked before anything is appended, so a failure leaves the buffer untouched. An eleventh
  // digit would widen the entry and shift all that follow it.
  for (const auto& e : entries)
    if (e.offset > kMaxOffset) return std::unexpected(Error::Unsupported("the document is too large"));
  sort_entries(entries);
  // The position of the "xref" keyword, kept for the startxref line at the end.
  const std::uint64_t section = buffer.size();
  append(buffer, "xref\n");
  for (const auto& run : runs(entries)) {
    append_int(buffer, entries[run.first].number);
    buffer.push_back(' ');
    append_int(buffer, run.length);
    buffer.push_back('\n');
    for (std::size_t k = run.first; k < run.first + run.length; ++k) {
      // Each entry is 20 bytes: ten digits, a space, five digits, a space, "n" and a two-byte line
      // end. Readers find entries by multiplying with that length, so the widths must not change.
      append_padded(buffer, entries[k].offset, 10);
      buffer.push_back(' ');
      append_padded(buffer, entries[k].generation, 5);
      append(buffer, " n\r\n");
    }
  }
  append(buffer, "trailer\n<< /Size ");
  append_int(buffer, size);
  append(buffer, " /Prev ");
  append_int(buffer, previous);
  buffer.push_back(' ');
  // Inserted as it stands between "<<" and ">>", so it must be serialised key and value pairs
  // without brackets, and without the /Size and /Prev written here.
  append(buffer, trailer_entries);
  append(buffer, " >>\nstartxref\n");
  append_int(buffer, section);
  append(buffer, "\n%%EOF\n");
  return {};
}

Result<void> write_xref_stream(Bytes& buffer, std::vector<OffsetEntry> entries,
                               std::uint32_t stream_number, std::uint64_t previous,
                               std::string_view trailer_entries) {
  const std::uint64_t own_offset = buffer.size();
  // The stream lists itself, so its entry joins before the sort. Its offset is the present end of
  // the buffer, and nothing may be appended before its header below. The header is written here
  // too, so the caller must not call begin_object for it.
  entries.push_back({stream_number, 0, own_offset});
  sort_entries(entries);

  // Offsets get four bytes in the data, which the cast below would cut silently beyond 4294967295.
  // The check runs before the buffer is changed.
  constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();
  for (const auto& e : entries)
    if (e.offset > kMaxOffset) return std::unexpected(Error::Unsupported("the document is too large"));

  std::string index;
  Bytes data;
  data.reserve(entries.size() * 7);
  for (const auto& run : runs(entries)) {
    // Each run adds its first number and its length: objects 4, 5 and 7 give "4 2 7 1". The
    // records below must follow in the same order, since /Index is what ties them to object
    // numbers.
    index += std::to_string(entries[run.first].number) + ' ' + std::to_string(run.length) + ' ';
    for (std::size_t k = run.first; k < run.first + run.length; ++k) {
      const auto off = static_cast<std::uint32_t>(entries[k].offset);
      const auto gen = entries[k].generation;
      // A record is seven bytes, matching /W [1 4 2]: type 1 for an uncompressed object in use,
      // the offset, then the generation, high byte first. Offset 0x12345 with generation 0 becomes
      // 01 00 01 23 45 00 00.
      data.push_back(1);
      data.push_back(static_cast<std::uint8_t>(off >> 24));
      data.push_back(static_cast<std::uint8_t>(off >> 16));
      data.push_back(static_cast<std::uint8_t>(off >> 8));
      data.push_back(static_cast<std::uint8_t>(off));
      data.push_back(static_cast<std::uint8_t>(gen >> 8));
      data.push_back(static_cast<std::uint8_t>(gen));
    }
  }
  while (!index.empty() && index.back() == ' ') index.pop_back();

  append_int(buffer, stream_number);
  append(buffer, " 0 obj\n<< /Type /XRef /Size ");
  // /Size must be one above the highest object number, so the stream has to carry the highest
  // number in the document. The sum is made in 64 bits so that it cannot wrap.
  append_int(buffer, static_cast<std::uint64_t>(stream_number) + 1);
  append(buffer, " /Index [");
  append(buffer, index);
  append(buffer, "] /W [1 4 2] /Prev ");
  append_int(buffer, previous);
  buffer.push_back(' ');
  append(buffer, trailer_entries);
  append(buffer, " /Length ");
  // Counts the records alone; the line end before "endstream" is not part of the data.
  append_int(buffer, data.size());
  append(buffer, " >>\nstream\n");
  buffer.insert(buffer.end(), data.begin(), data.end());
  append(buffer, "\nendstream\nendobj\nstartxref\n");
  append_int(buffer, own_offset);
  append(buffer, "\n%%EOF\n");
  return {};
}

}  // namespace pades::pdf
