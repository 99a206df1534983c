#pragma once
// PDF objects, the serialiser that writes every byte of an incremental update, and the reading
// side: loading a document (through qpdf, kept out of this header), page boxes and text strings.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pades/error.hpp"
#include "pades/types.hpp"

namespace pades::pdf {

// ---------------------------------------------------------------------------------------------
// Object model

class Object;

struct Null {
  friend bool operator==(Null, Null) = default;
};

// A name without its leading "/", with #xx escapes already decoded.
struct Name {
  std::string bytes;
  friend bool operator==(const Name&, const Name&) = default;
};

// A string's bytes; `hexadecimal` notes how the file wrote it (the writer ignores it).
struct String {
  std::string bytes;
  bool hexadecimal = false;
  friend bool operator==(const String& a, const String& b) { return a.bytes == b.bytes; }
};

struct Reference {
  std::uint32_t number = 0;
  std::uint16_t generation = 0;
  friend bool operator==(const Reference&, const Reference&) = default;
};

using Array = std::vector<Object>;

// Keys keep the order of the file; a new key goes to the end, replacing a value keeps its place.
class Dictionary {
 public:
  struct Entry;

  Dictionary() = default;
  Dictionary(std::initializer_list<Entry> entries);
  // A later entry with an earlier entry's key replaces that entry's value in place.
  explicit Dictionary(std::vector<Entry> entries);

  const Object* find(std::string_view key) const;
  Object* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the value of an existing key in place, or appends the key.
  void set(std::string key, Object value);

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept;
  bool empty() const noexcept;
  std::vector<Entry>::const_iterator begin() const noexcept;
  std::vector<Entry>::const_iterator end() const noexcept;

  friend bool operator==(const Dictionary& a, const Dictionary& b);

 private:
  std::vector<Entry> entries_;
};

struct Stream {
  Dictionary dictionary;
  Bytes data;  // as stored in the file, filters not applied
  friend bool operator==(const Stream&, const Stream&) = default;
};

class Object {
 public:
  // In the order of the alternatives of Value.
  enum class Kind : std::uint8_t {
    Null,
    Boolean,
    Integer,
    Real,
    Name,
    String,
    Array,
    Dictionary,
    Stream,
    Reference,
  };
  using Value = std::variant<pdf::Null, bool, std::int64_t, float, pdf::Name, pdf::String,
                             pdf::Array, pdf::Dictionary, pdf::Stream, pdf::Reference>;

  Object() = default;
  Object(Value v);  // NOLINT(google-explicit-constructor)

  static Object boolean(bool b);
  static Object integer(std::int64_t i);
  static Object real(float f);
  static Object name(std::string n);
  static Object string(std::string s, bool hexadecimal = false);
  static Object array(pdf::Array items);
  static Object dictionary(pdf::Dictionary d);
  static Object reference(std::uint32_t number, std::uint16_t generation);

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() noexcept {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const Object&, const Object&) = default;

  Value value;
};

struct Dictionary::Entry {
  std::string key;
  Object value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Defined here, where every alternative of Value is complete.
inline Object::Object(Value v) : value(std::move(v)) {}
inline Object Object::boolean(bool b) { return Value{b}; }
inline Object Object::integer(std::int64_t i) { return Value{i}; }
inline Object Object::real(float f) { return Value{f}; }
inline Object Object::name(std::string n) { return Value{pdf::Name{std::move(n)}}; }
inline Object Object::string(std::string s, bool hexadecimal) {
  return Value{pdf::String{std::move(s), hexadecimal}};
}
inline Object Object::array(pdf::Array items) { return Value{std::move(items)}; }
inline Object Object::dictionary(pdf::Dictionary d) { return Value{std::move(d)}; }
inline Object Object::reference(std::uint32_t number, std::uint16_t generation) {
  return Value{pdf::Reference{number, generation}};
}

inline std::size_t Dictionary::size() const noexcept { return entries_.size(); }
inline bool Dictionary::empty() const noexcept { return entries_.empty(); }
inline std::vector<Dictionary::Entry>::const_iterator Dictionary::begin() const noexcept {
  return entries_.begin();
}
inline std::vector<Dictionary::Entry>::const_iterator Dictionary::end() const noexcept {
  return entries_.end();
}

// "Null", "Boolean", "Integer", "Real", "Name", "String", "Array", "Dictionary", "Stream",
// "Reference".
const char* kind_name(Object::Kind kind);

// ---------------------------------------------------------------------------------------------
// Serialiser. Everything appends to the end of `buffer`; nothing else is allocated for it.

// One object written into the update: its number, generation and the offset of its header line.
struct OffsetEntry {
  std::uint32_t number = 0;
  std::uint16_t generation = 0;
  std::uint64_t offset = 0;
  friend bool operator==(const OffsetEntry&, const OffsetEntry&) = default;
};

// A stretch of consecutive object numbers in a sorted offset list: the index of its first entry
// and the number of entries.
struct Run {
  std::size_t first = 0;
  std::size_t length = 0;
  friend bool operator==(const Run&, const Run&) = default;
};

// Fails only with Unsupported "direct stream object"; what was written before stays.
Result<void> write_object(Bytes& buffer, const Object& object);
Result<void> write_dictionary(Bytes& buffer, const Dictionary& dictionary);
void write_name(Bytes& buffer, std::string_view name);

// Two upper-case hexadecimal digits per byte.
std::string hex_upper(ByteView bytes);
std::string hex_upper(std::string_view bytes);
// "<" + hex_upper(bytes) + ">".
std::string hex_string(ByteView bytes);
std::string hex_string(std::string_view bytes);
// A UTF-8 text as a UTF-16BE hex string with byte order mark (invalid UTF-8 becomes U+FFFD).
std::string text_string(std::string_view text);

// Records (number, generation, buffer length) and writes "{number} {generation} obj\n".
void begin_object(Bytes& buffer, std::vector<OffsetEntry>& offsets, std::uint32_t number,
                  std::uint16_t generation);

std::vector<Run> runs(std::span<const OffsetEntry> sorted);

// Closes an update with a classic table, trailer, startxref and %%EOF. `trailer_entries` is
// already serialised and goes in unchanged. An offset of 10^10 or more does not fit an entry's
// ten digits: then nothing is written (signing refuses such a document as too large).
void write_xref_table(Bytes& buffer, std::vector<OffsetEntry> entries, std::uint32_t size,
                      std::uint64_t previous, std::string_view trailer_entries);
// Closes an update with an uncompressed cross-reference stream object numbered `stream_number`.
// Fails with Unsupported "the document is too large" before writing anything when an offset does
// not fit in 32 bits.
Result<void> write_xref_stream(Bytes& buffer, std::vector<OffsetEntry> entries,
                               std::uint32_t stream_number, std::uint64_t previous,
                               std::string_view trailer_entries);

// ---------------------------------------------------------------------------------------------
// Reading

// An error of the reading side, with a human-readable message.
class ReaderError {
 public:
  explicit ReaderError(std::string message) : message_(std::move(message)) {}
  static ReaderError type_mismatch(std::string_view expected, Object::Kind found);
  static ReaderError missing_key(std::string_view key);
  static ReaderError missing_object(std::uint32_t number, std::uint16_t generation);

  const std::string& message() const noexcept { return message_; }
  std::string into_message() && { return std::move(message_); }
  friend bool operator==(const ReaderError&, const ReaderError&) = default;

 private:
  std::string message_;
};

std::ostream& operator<<(std::ostream& os, const ReaderError& e);

template <class T>
using ReadResult = std::expected<T, ReaderError>;

enum class XrefKind : std::uint8_t { Table, Stream };

// A loaded, unencrypted document with an intact cross-reference chain. Read-only; it keeps its
// own copy of the file's bytes (from load) or reads the caller's (from load_borrowed).
class Document {
 public:
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // The trailer of the last cross-reference section (for a stream, its dictionary).
  const Dictionary& trailer() const noexcept;
  // Page objects in page-tree order; page n is element n - 1. A page listed twice appears twice.
  ReadResult<std::vector<Reference>> pages() const;
  // Page `number` (from 1) found by descending the page tree with the /Count of its nodes,
  // reading only the nodes on the way and their kids. Nullopt unless that way is plain: every
  // node entered is a /Pages node whose direct /Count is the sum of its kids' (a typed page
  // counts 1, any other kid must be such a node too), no node is met twice, and the page is
  // within the root's count; pages() then has the answer, and the error, as it always had.
  std::optional<Reference> page_by_count(std::uint32_t number) const;
  // The object as stored; references inside it stay references.
  ReadResult<Object> object(std::uint32_t number, std::uint16_t generation) const;
  ReadResult<Dictionary> dictionary(std::uint32_t number, std::uint16_t generation) const;
  // One value of an object's dictionary, nullopt when the key is absent; fails as dictionary()
  // does. Only that value is converted, so walking up a page tree stays cheap.
  ReadResult<std::optional<Object>> lookup(std::uint32_t number, std::uint16_t generation,
                                           std::string_view key) const;
  // Follows references until a direct object.
  ReadResult<Object> resolve(const Object& object) const;

  // Largest object number in the cross-reference information, and that number plus one.
  std::uint32_t highest_object_number() const noexcept;
  std::uint32_t xref_size() const noexcept;
  // Kind and offset (the startxref value) of the last cross-reference section.
  XrefKind last_xref_kind() const noexcept;
  std::uint64_t startxref() const noexcept;

  struct Impl;

 private:
  explicit Document(std::unique_ptr<Impl> impl);
  friend Result<Document> load(ByteView pdf);
  friend Result<Document> load_borrowed(ByteView pdf);
  std::unique_ptr<Impl> impl_;
};

// The most that the object streams of one document may decode to, together: 128 MiB, far
// above what any real document's compressed objects take (they hold no page content).
inline constexpr std::uint64_t kMaxObjectStreamBytes = std::uint64_t{128} << 20;

// Refuses encrypted documents, documents whose cross-reference information had to be repaired
// and documents whose object streams decode to more than kMaxObjectStreamBytes (Unsupported).
Result<Document> load(ByteView pdf);
// As load, but reads `pdf` where it is instead of keeping a copy; `pdf` must outlive the
// document. For callers that hold the file anyway, such as the signing flow.
Result<Document> load_borrowed(ByteView pdf);

// Error::Pdf with the reader error's message.
Error invalid(ReaderError error);

// The media box of every page, in page order.
Result<std::vector<Rect>> page_boxes(const Document& document);
// The page's /MediaBox, inherited through at most 63 /Parent steps.
Result<Rect> media_box(const Document& document, std::uint32_t number, std::uint16_t generation);
// A rectangle from the four items of a box array (indirect numbers allowed).
Result<Rect> rect_from_box(const Document& document, std::span<const Object> items);

// A PDF text string to UTF-8: UTF-16BE after FE FF, otherwise one character per byte (Latin-1).
std::string decode_text(std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// Signature field: the incremental update that carries a signature, and filling in its hole

// What the new signature field shows and records.
struct SignatureFields {
  Bytes appearance;  // content stream of the visible box, drawn with /F1 (Helvetica)
  std::string date;  // PDF date, "D:..." form, written as /M
  Rect rect;         // the box on the page, PDF units
  std::optional<std::string> reason;
  std::optional<std::string> location;
  std::uint32_t page = 1;  // counted from 1
};

// The whole new file with a zero-filled /Contents hole of kContentsDigits hex digits.
struct Prepared {
  static constexpr std::size_t kReserved = 32768;  // bytes of SignedData the hole holds
  static constexpr std::size_t kContentsDigits = 2 * kReserved;

  Bytes bytes;
  std::uint64_t contents_start = 0;  // offset of the "<" that opens /Contents
  std::uint64_t contents_end = 0;    // offset just after its ">"

  // The bytes before the hole and the bytes after it, in the order they are digested.
  std::array<ByteView, 2> signed_ranges() const;
  // Writes the SignedData's hex digits at the start of the hole, zeros after them; leaves
  // everything as it was and fails with SignatureTooLarge when it does not fit.
  Result<void> embed(ByteView cms);
};

// The input followed by one incremental update that adds a signature field on the chosen page:
// signature dictionary with its hole, widget, appearance, font, the rewritten form or catalog and
// page, and a cross-reference section of the document's own kind chained with /Prev. `pdf` must
// be the bytes `document` was loaded from; neither is changed.
Result<Prepared> prepare(ByteView pdf, const Document& document, const SignatureFields& fields);

// "Signature1", "Signature2", ...: the first that no top-level field of `fields` is named.
std::string unique_field_name(const Document& document, std::span<const Object> fields);

}  // namespace pades::pdf
