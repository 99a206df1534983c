// Loading a document through qpdf. qpdf parses and resolves objects; what its model hides (key
// order, the last cross-reference section, repairs it made, pages listed twice) is read from the
// file here. No qpdf exception leaves this file.
#include "qpdf.hpp"

#include <algorithm>
#include <climits>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "ovek/gcc_false_positives.hpp"
#include "pades/pdf.hpp"
#include "pdf_internal.hpp"
#include "pdf_syntax.hpp"

namespace pades::pdf {

using syntax::Shape;

struct Document::Impl {
  Bytes owned;     // the document's own copy of the file, unless it borrows the caller's
  ByteView data;   // qpdf reads from these bytes for the document's whole life
  QPDF qpdf;
  Dictionary trailer;
  std::map<QPDFObjGen, QPDFXRefEntry> xref;
  XrefKind kind = XrefKind::Table;
  std::uint64_t startxref = 0;
  std::uint32_t highest = 0;
  // Why an object read as null: qpdf says so only the first time it tries.
  std::map<QPDFObjGen, std::string> failed;
  // Decoded object streams by number; nullopt when one could not be read.
  struct ObjectStream {
    std::string data;  // decoded straight into place: the only copy
    std::size_t first = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> header;  // (number, offset from first)
    std::string_view text() const { return data; }
  };
  // What each object stream decodes to, measured when the document was opened, and what it
  // decoded to, kept while they are small together (kKeptObjectStreamBytes).
  std::map<int, std::uint64_t> object_stream_sizes;
  std::map<int, std::string> kept_object_streams;
  std::map<int, std::optional<ObjectStream>> object_streams;
  // Keys whose value is a direct null, by dictionary: qpdf tells them apart from absent keys
  // only in a copy of the whole dictionary, made once per dictionary that needs it.
  std::map<QPDFObjGen, std::set<std::string>> null_keys;

  std::string_view file() const { return detail::as_chars(data); }
};

namespace {

constexpr const char* kObjectStreamsTooLarge =
    "the document's object streams decode to more than 128 MiB";

// The decoded object streams a document keeps from the size check for the page-tree reader:
// those of a book with thousands of pages take a few megabytes.
constexpr std::uint64_t kKeptObjectStreamBytes = std::uint64_t{8} << 20;

// Deeper nesting than qpdf itself accepts; a guard against recursion on hostile objects.
constexpr int kMaxDepth = 1000;
// A resolved object is never itself a reference in qpdf; the bound only guards a loop.
constexpr int kMaxIndirections = 32;

std::string describe(const QPDFExc& e) {
  std::string where;
  if (!e.getObject().empty()) where = e.getObject();  // "object 3 0", "encryption dictionary"
  if (e.getFilePosition() > 0) {
    if (!where.empty()) where += ", ";
    where += "offset " + std::to_string(e.getFilePosition());
  }
  return where.empty() ? e.getMessageDetail() : e.getMessageDetail() + " (" + where + ")";
}

// Runs f, turning any exception of the reader into a ReaderError.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const QPDFExc& e) {
    return std::unexpected(ReaderError(describe(e)));
  } catch (const std::exception& e) {
    return std::unexpected(ReaderError(e.what()));
  } catch (...) {
    return std::unexpected(ReaderError("the PDF reader failed"));
  }
}

struct BadObject : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Object::Kind kind_of(QPDFObjectHandle h) {
  switch (h.getTypeCode()) {
    case ot_boolean: return Object::Kind::Boolean;
    case ot_integer: return Object::Kind::Integer;
    case ot_real: return Object::Kind::Real;
    case ot_string: return Object::Kind::String;
    case ot_name: return Object::Kind::Name;
    case ot_array: return Object::Kind::Array;
    case ot_dictionary: return Object::Kind::Dictionary;
    case ot_stream: return Object::Kind::Stream;
    default: return Object::Kind::Null;
  }
}

Reference reference_of(QPDFObjGen og) {
  if (og.getObj() <= 0 || og.getGen() < 0 || og.getGen() > 0xFFFF)
    throw BadObject("invalid object reference " + og.unparse(' '));
  return {static_cast<std::uint32_t>(og.getObj()), static_cast<std::uint16_t>(og.getGen())};
}

std::optional<QPDFObjGen> objgen(std::uint32_t number, std::uint16_t generation) {
  if (number == 0 || number > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  return QPDFObjGen(static_cast<int>(number), generation);
}

Object convert(QPDFObjectHandle h, const Shape* shape, bool top, int depth);

Dictionary convert_dictionary(QPDFObjectHandle h, const Shape* shape, int depth) {
  // Every entry of the file, null values and references to missing objects included.
  std::map<std::string, QPDFObjectHandle> items = h.getDictAsMap();  // keys with their "/"
  std::vector<Dictionary::Entry> entries;
  entries.reserve(items.size());
  if (shape && shape->kind == Shape::Kind::Dictionary) {
    for (const auto& k : shape->keys) {
      auto it = items.find("/" + k.name);
      if (it == items.end()) continue;
      entries.push_back({k.name, convert(it->second, &k.value, false, depth + 1)});
      items.erase(it);
    }
  }
  for (const auto& [full, value] : items)
    entries.push_back({full.substr(1), convert(value, nullptr, false, depth + 1)});
  return Dictionary(std::move(entries));
}

Object convert(QPDFObjectHandle h, const Shape* shape, bool top, int depth) {
  if (depth > kMaxDepth) throw BadObject("object nested too deeply");
  if (!top && h.isIndirect()) return Object::Value{reference_of(h.getObjGen())};
  switch (h.getTypeCode()) {
    case ot_boolean: return Object::boolean(h.getBoolValue());
    case ot_integer: return Object::integer(h.getIntValue());
    case ot_real: return Object::real(static_cast<float>(h.getNumericValue()));
    case ot_name: return Object::name(h.getName().substr(1));
    case ot_string:
      return Object::string(h.getStringValue(),
                            shape && shape->kind == Shape::Kind::HexString);
    case ot_array: {
      auto items = h.getArrayAsVector();
      const bool shaped = shape && shape->kind == Shape::Kind::Array &&
                          shape->items.size() == items.size();
      Array out;
      out.reserve(items.size());
      for (std::size_t i = 0; i < items.size(); ++i)
        out.push_back(convert(items[i], shaped ? &shape->items[i] : nullptr, false, depth + 1));
      return Object::array(std::move(out));
    }
    case ot_dictionary: return Object::dictionary(convert_dictionary(h, shape, depth));
    case ot_stream: {
      Stream s;
      s.dictionary = convert_dictionary(h.getDict(), shape, depth);
      auto raw = h.getRawStreamData();
      if (raw) s.data.assign(raw->getBuffer(), raw->getBuffer() + raw->getSize());
      return Object::Value{std::move(s)};
    }
    default: return Object{};
  }
}

// Appends what qpdf decodes to a string reserved to the decoded size beforehand.
class AppendTo final : public Pipeline {
 public:
  explicit AppendTo(std::string& out) : Pipeline("append", nullptr), out_(out) {}
  void write(unsigned char const* data, size_t len) override {
    out_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}

 private:
  std::string& out_;
};

// A stream's data, decoded into `out` alone (qpdf's getStreamData would hold a second copy
// while it hands out the first); false when it cannot be decoded.
bool decode_stream(Document::Impl& d, int number, QPDFObjectHandle stream,
                           qpdf_stream_decode_level_e level, std::string& out) {
  out.clear();
  if (auto size = d.object_stream_sizes.find(number); size != d.object_stream_sizes.end())
    out.reserve(static_cast<std::size_t>(size->second));
  AppendTo pipe(out);
  return stream.pipeStreamData(&pipe, 0, level, true);
}

// The object's handle after resolution; a read failure shows as null plus warnings in qpdf.
ReadResult<QPDFObjectHandle> resolve_handle(Document::Impl& d, std::uint32_t number,
                                            std::uint16_t generation) {
  auto og = objgen(number, generation);
  if (!og || d.xref.count(*og) == 0)
    return std::unexpected(ReaderError::missing_object(number, generation));
  (void)d.qpdf.getWarnings();
  QPDFObjectHandle h = d.qpdf.getObject(*og);
  const auto type = h.getTypeCode();
  auto warnings = d.qpdf.getWarnings();
  if (type == ot_null) {
    if (!warnings.empty()) d.failed.emplace(*og, describe(warnings.back()));
    if (auto it = d.failed.find(*og); it != d.failed.end())
      return std::unexpected(ReaderError(it->second));
  }
  return h;
}

// The file's outline of an indirect object, or nullopt (then keys come in the reader's order).
std::optional<Shape> shape_of(Document::Impl& d, QPDFObjGen og) {
  auto it = d.xref.find(og);
  if (it == d.xref.end()) return std::nullopt;
  const QPDFXRefEntry& entry = it->second;
  if (entry.getType() == 1)
    return syntax::object_shape(d.file(), static_cast<std::size_t>(entry.getOffset()), true);
  if (entry.getType() != 2) return std::nullopt;

  const int stream = entry.getObjStreamNumber();
  auto cached = d.object_streams.find(stream);
  if (cached == d.object_streams.end()) {
    std::optional<Document::Impl::ObjectStream> decoded;
    try {
      QPDFObjectHandle s = d.qpdf.getObject(stream, 0);
      if (s.isStream()) {
        QPDFObjectHandle first = s.getDict().getKey("/First");
        std::string data;
        if (first.isInteger() && first.getIntValue() >= 0 &&
            decode_stream(d, stream, s, qpdf_dl_generalized, data)) {
          decoded.emplace();
          decoded->data = std::move(data);
          decoded->first = static_cast<std::size_t>(first.getIntValue());
          decoded->header = syntax::object_stream_header(decoded->text(), decoded->first);
        }
      }
    } catch (...) {
      decoded.reset();  // only the key order is lost
    }
    (void)d.qpdf.getWarnings();
    cached = d.object_streams.emplace(stream, std::move(decoded)).first;
  }
  if (!cached->second) return std::nullopt;
  const auto& os = *cached->second;
  const auto index = static_cast<std::size_t>(entry.getObjStreamIndex());
  if (entry.getObjStreamIndex() < 0 || index >= os.header.size()) return std::nullopt;
  const auto [number, offset] = os.header[index];
  const std::string_view text = os.text();
  if (number != static_cast<std::uint64_t>(og.getObj()) || os.first > text.size() ||
      offset > text.size() - os.first)
    return std::nullopt;
  return syntax::object_shape(text, os.first + static_cast<std::size_t>(offset), false);
}

bool load_warning_is_repair(const QPDFExc& w) {
  // A missing header changes no offsets, and a trailer /Size that disagrees with the highest
  // object number is only noted (the entries are read as they stand); everything else qpdf says
  // while loading concerns the cross-reference information it had to fix.
  const std::string& detail = w.getMessageDetail();
  return detail != "can't find PDF header" && !detail.starts_with("reported number of objects (");
}

}  // namespace

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

const Dictionary& Document::trailer() const noexcept { return impl_->trailer; }
std::uint32_t Document::highest_object_number() const noexcept { return impl_->highest; }
std::uint32_t Document::xref_size() const noexcept {
  return impl_->highest == UINT32_MAX ? UINT32_MAX : impl_->highest + 1;
}
XrefKind Document::last_xref_kind() const noexcept { return impl_->kind; }
std::uint64_t Document::startxref() const noexcept { return impl_->startxref; }

ReadResult<Object> Document::object(std::uint32_t number, std::uint16_t generation) const {
  return guarded([&]() -> ReadResult<Object> {
    auto h = resolve_handle(*impl_, number, generation);
    if (!h) return std::unexpected(h.error());
    auto shape = shape_of(*impl_, h->getObjGen());
    return convert(*h, shape ? &*shape : nullptr, true, 0);
  });
}

ReadResult<Dictionary> Document::dictionary(std::uint32_t number, std::uint16_t generation) const {
  auto o = object(number, generation);
  if (!o) return std::unexpected(o.error());
  if (auto* d = o->get_if<Dictionary>()) return std::move(*d);
  return std::unexpected(ReaderError::type_mismatch("Dictionary", o->kind()));
}

ReadResult<std::optional<Object>> Document::lookup(std::uint32_t number, std::uint16_t generation,
                                                  std::string_view key) const {
  return guarded([&]() -> ReadResult<std::optional<Object>> {
    auto h = resolve_handle(*impl_, number, generation);
    if (!h) return std::unexpected(h.error());
    if (!h->isDictionary())
      return std::unexpected(ReaderError::type_mismatch("Dictionary", kind_of(*h)));
    // One key, without a copy of the whole dictionary: a present value is either indirect or
    // not null; a direct null and an absent key look alike and are told apart once.
    OVEK_GCC_NO_WRESTRICT(const std::string full = "/" + std::string(key);)  // GCC 12 false positive (ovek/gcc_false_positives.hpp)
    QPDFObjectHandle value = h->getKey(full);
    if (value.isIndirect() || !value.isNull()) return convert(value, nullptr, false, 0);
    const auto og = h->getObjGen();
    auto nulls = impl_->null_keys.find(og);
    if (nulls == impl_->null_keys.end()) {
      std::set<std::string> keys;
      for (auto& [k, v] : h->getDictAsMap())
        if (!v.isIndirect() && v.isNull()) keys.insert(k);
      nulls = impl_->null_keys.emplace(og, std::move(keys)).first;
    }
    if (nulls->second.count(full) == 0) return std::nullopt;
    return convert(value, nullptr, false, 0);
  });
}

ReadResult<Object> Document::resolve(const Object& object) const {
  const Reference* first = object.get_if<Reference>();
  if (!first) return object;
  Reference ref = *first;
  for (int step = 0; step < kMaxIndirections; ++step) {
    auto next = this->object(ref.number, ref.generation);
    if (!next) return next;
    const Reference* again = next->get_if<Reference>();
    if (!again) return next;
    ref = *again;
  }
  return std::unexpected(ReaderError("too many levels of indirect references"));
}

namespace {

// One item of a /Kids array.
struct Kid {
  bool indirect = false;
  QPDFObjGen og;
  Object::Kind kind = Object::Kind::Null;  // of a direct item
};

Kid kid_of(QPDFObjectHandle h) {
  if (h.isIndirect()) return {true, h.getObjGen(), Object::Kind::Reference};
  return {false, {}, kind_of(h)};
}

// The page-tree nodes as the walk needs them. qpdf keeps every object it has built until the
// document goes, and a page with its resources costs it some 4 KB: a walk over every page to
// find one would keep them all. So a node written so plainly that qpdf cannot read it any other
// way (syntax::tree_node) is read straight from the file, or from its decoded object stream, and
// qpdf builds only the others, as it did every node before.
class TreeReader {
 public:
  struct Node {
    bool typed_page = false;
    bool typed_pages = false;
    bool has_kids = false;
    std::optional<std::int64_t> count;     // a direct integer /Count
    std::optional<std::vector<Kid>> kids;  // read from the bytes; else `handle` has them
    QPDFObjectHandle handle;
  };

  // With `lazy`, an object of an object stream is read from the stream's bytes without the
  // rest of the stream being checked: for reading a few nodes, not for the walk over all.
  TreeReader(Document::Impl& d, bool from_bytes, bool lazy = false)
      : d_(d), from_bytes_(from_bytes), lazy_(lazy) {}

  std::size_t read_from_bytes() const noexcept { return read_from_bytes_; }
  std::size_t nodes_read() const noexcept { return nodes_read_; }

  ReadResult<Node> node(const Reference& ref) {
    ++nodes_read_;
    if (from_bytes_)
      if (auto og = objgen(ref.number, ref.generation))
        if (auto plain = from_file(*og)) {
          ++read_from_bytes_;
          return *std::move(plain);
        }
    auto h = resolve_handle(d_, ref.number, ref.generation);
    if (!h) return std::unexpected(h.error());
    if (!h->isDictionary())
      return std::unexpected(ReaderError::type_mismatch("Dictionary", kind_of(*h)));
    Node n;
    QPDFObjectHandle type = h->getKey("/Type");
    n.typed_page = type.isName() && type.getName() == "/Page";
    n.typed_pages = type.isName() && type.getName() == "/Pages";
    n.has_kids = h->hasKey("/Kids");
    if (QPDFObjectHandle count = h->getKey("/Count"); !count.isIndirect() && count.isInteger())
      n.count = count.getIntValue();
    n.handle = *h;
    return n;
  }

  // The items of a node's /Kids (has_kids).
  ReadResult<std::vector<Kid>> kids(Node& node) {
    if (node.kids) return std::move(*node.kids);
    QPDFObjectHandle kids = node.handle.getKey("/Kids");
    if (!kids.isArray()) return std::unexpected(ReaderError::type_mismatch("Array", kind_of(kids)));
    std::vector<Kid> out;
    for (const auto& item : kids.getArrayAsVector()) out.push_back(kid_of(item));
    return out;
  }

 private:
  using StreamNodes = std::map<std::uint64_t, syntax::TreeNode>;

  // An object stream read for the walk: where each object starts in its decoded text and,
  // once every object has been found plain, the nodes among them.
  struct StreamIndex {
    std::string owned;  // the decoded text, unless the document kept it
    std::string_view text;
    std::vector<std::pair<std::uint64_t, std::size_t>> at;  // (object number, position), sorted
    std::optional<StreamNodes> nodes;
  };

  std::optional<Node> from_file(QPDFObjGen og) {
    auto entry = d_.xref.find(og);
    if (entry == d_.xref.end()) return std::nullopt;
    std::optional<syntax::TreeNode> plain;
    if (entry->second.getType() == 1) {
      plain = syntax::tree_node(d_.file(), static_cast<std::size_t>(entry->second.getOffset()),
                                true);
    } else if (entry->second.getType() == 2 && og.getGen() == 0) {
      plain = stream_node(entry->second.getObjStreamNumber(),
                          static_cast<std::uint64_t>(og.getObj()));
    }
    if (!plain) return std::nullopt;
    Node n;
    n.typed_page = plain->type == syntax::TreeNode::Type::Page;
    n.typed_pages = plain->type == syntax::TreeNode::Type::Pages;
    n.has_kids = plain->has_kids;
    n.count = plain->count;
    std::vector<Kid> kids;
    kids.reserve(plain->kids.size());
    for (const auto& k : plain->kids) {
      if (k.reference)
        kids.push_back({true, QPDFObjGen(static_cast<int>(k.number), k.generation),
                        Object::Kind::Reference});
      else
        kids.push_back({false, {}, k.kind});
    }
    n.kids = std::move(kids);
    return n;
  }

  // The plain node `number` of an object stream, or nullopt for qpdf to read. Walking, a stream
  // is used only when all its objects are plain, since qpdf reads them all at once and one it
  // cannot read could fail the others; reading lazily, the node alone must be plain.
  std::optional<syntax::TreeNode> stream_node(int stream, std::uint64_t number) {
    StreamIndex* index = stream_index(stream);
    if (!index) return std::nullopt;
    if (lazy_) {
      auto it = std::lower_bound(index->at.begin(), index->at.end(),
                                 std::pair<std::uint64_t, std::size_t>{number, 0});
      if (it == index->at.end() || it->first != number) return std::nullopt;
      return syntax::tree_node(index->text, it->second, false);
    }
    if (!index->nodes) {
      StreamNodes nodes;
      for (const auto& [n, at] : index->at) {
        if (!syntax::plain_object(index->text, at)) {
          streams_[stream].reset();
          return std::nullopt;
        }
        if (auto node = syntax::tree_node(index->text, at, false)) nodes.emplace(n, std::move(*node));
      }
      index->nodes = std::move(nodes);
      // Only the nodes are kept.
      index->at.clear();
      index->text = {};
      std::string().swap(index->owned);
    }
    auto it = index->nodes->find(number);
    if (it == index->nodes->end()) return std::nullopt;
    return it->second;
  }

  // The stream's decoded text and header, each decoded once (or kept by the document since it
  // was opened); null when qpdf reads the stream itself.
  StreamIndex* stream_index(int stream) {
    auto cached = streams_.find(stream);
    if (cached != streams_.end()) return cached->second ? &*cached->second : nullptr;
    std::optional<StreamIndex> index;
    try {
      QPDFObjectHandle s = d_.qpdf.getObject(stream, 0);
      if (s.isStream()) {
        QPDFObjectHandle dict = s.getDict();
        QPDFObjectHandle count = dict.getKey("/N");
        QPDFObjectHandle first = dict.getKey("/First");
        if (dict.isDictionaryOfType("/ObjStm") && count.isInteger() && first.isInteger() &&
            count.getIntValue() >= 0 && first.getIntValue() >= 0) {
          index.emplace();
          if (auto kept = d_.kept_object_streams.find(stream);
              kept != d_.kept_object_streams.end()) {
            index->text = kept->second;
          } else {
            if (!decode_stream(d_, stream, s, qpdf_dl_specialized, index->owned))
              throw BadObject("the object stream cannot be decoded");
            index->text = index->owned;
          }
          const std::string_view text = index->text;
          const auto start = static_cast<std::uint64_t>(first.getIntValue());
          auto header = syntax::strict_object_stream_header(
              text, static_cast<std::uint64_t>(count.getIntValue()));
          if (!header) throw BadObject("the object stream header is not plain");
          index->at.reserve(header->size());
          for (const auto& [number, offset] : *header) {
            const std::uint64_t at = start + offset;
            if (offset > text.size() || at >= text.size() ||
                at > static_cast<std::uint64_t>(INT_MAX))
              throw BadObject("the object stream header is not plain");
            index->at.emplace_back(number, static_cast<std::size_t>(at));
          }
          std::sort(index->at.begin(), index->at.end());
          // A number listed twice: which object qpdf takes is its own affair.
          if (std::adjacent_find(index->at.begin(), index->at.end(), [](const auto& a, const auto& b) {
                return a.first == b.first;
              }) != index->at.end())
            throw BadObject("the object stream header is not plain");
        }
      }
    } catch (...) {
      index.reset();  // qpdf reads this stream itself
    }
    (void)d_.qpdf.getWarnings();
    cached = streams_.emplace(stream, std::move(index)).first;
    return cached->second ? &*cached->second : nullptr;
  }

  Document::Impl& d_;
  bool from_bytes_;
  bool lazy_;
  std::size_t read_from_bytes_ = 0;
  std::size_t nodes_read_ = 0;
  std::map<int, std::optional<StreamIndex>> streams_;
};

// Page objects in page-tree order: depth first in /Kids order, without recursion; every inner
// node is entered once.
ReadResult<std::vector<Reference>> walk_pages(Document::Impl& d, bool from_bytes,
                                              std::size_t* read_from_bytes = nullptr) {
  TreeReader reader(d, from_bytes);
  auto walked = guarded([&]() -> ReadResult<std::vector<Reference>> {
    const Object* root = d.trailer.find("Root");
    if (!root) return std::unexpected(ReaderError::missing_key("Root"));
    const Reference* root_ref = root->get_if<Reference>();
    if (!root_ref) return std::unexpected(ReaderError::type_mismatch("Reference", root->kind()));
    auto catalog = resolve_handle(d, root_ref->number, root_ref->generation);
    if (!catalog) return std::unexpected(catalog.error());
    if (!catalog->isDictionary())
      return std::unexpected(ReaderError::type_mismatch("Dictionary", kind_of(*catalog)));

    std::vector<Reference> out;
    if (!catalog->hasKey("/Pages")) return out;

    struct Frame {
      std::vector<Kid> kids;
      std::size_t next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({{kid_of(catalog->getKey("/Pages"))}, 0});
    std::set<QPDFObjGen> entered;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.kids.size()) {
        stack.pop_back();
        continue;
      }
      const Kid kid = top.kids[top.next++];
      if (!kid.indirect) return std::unexpected(ReaderError::type_mismatch("Reference", kid.kind));
      const Reference ref = reference_of(kid.og);
      auto node = reader.node(ref);
      if (!node) return std::unexpected(node.error());
      if (node->typed_page || (!node->typed_pages && !node->has_kids)) {
        out.push_back(ref);
        continue;
      }
      if (!entered.insert(kid.og).second)
        return std::unexpected(ReaderError("the page tree reaches object " + kid.og.unparse(' ') +
                                           " twice"));
      if (!node->has_kids) continue;
      auto kids = reader.kids(*node);
      if (!kids) return std::unexpected(kids.error());
      stack.push_back({std::move(*kids), 0});
    }
    return out;
  });
  if (read_from_bytes) *read_from_bytes = reader.read_from_bytes();
  return walked;
}

// The page numbered `number` by the counts of the nodes on the way down (see page_by_count).
std::optional<Reference> descend_to_page(Document::Impl& d, std::uint32_t number,
                                        std::size_t* nodes_read = nullptr) {
  if (number == 0) return std::nullopt;
  TreeReader reader(d, true, true);
  struct Tally {
    const TreeReader& reader;
    std::size_t* out;
    ~Tally() {
      if (out) *out = reader.nodes_read();
    }
  } tally{reader, nodes_read};
  try {
    const Object* root = d.trailer.find("Root");
    const Reference* root_ref = root ? root->get_if<Reference>() : nullptr;
    if (!root_ref) return std::nullopt;
    auto catalog = resolve_handle(d, root_ref->number, root_ref->generation);
    if (!catalog || !catalog->isDictionary()) return std::nullopt;
    const Kid top = kid_of(catalog->getKey("/Pages"));
    if (!top.indirect) return std::nullopt;

    Reference current = reference_of(top.og);
    std::uint64_t index = number - 1;
    std::set<QPDFObjGen> entered;
    std::optional<TreeReader::Node> read_as_kid;  // the node to enter, read among its parent's kids
    // Deeper than any tree of 2^32 pages needs, and a bound on a tree that loops.
    for (int depth = 0; depth < 64; ++depth) {
      ReadResult<TreeReader::Node> node =
          read_as_kid ? ReadResult<TreeReader::Node>(std::move(*read_as_kid)) : reader.node(current);
      read_as_kid.reset();
      if (!node || !node->typed_pages || !node->has_kids || !node->count || *node->count < 0)
        return std::nullopt;
      // Past the root's count the walk tells how many pages there are, as it always has.
      if (depth == 0 && index >= static_cast<std::uint64_t>(*node->count)) return std::nullopt;
      if (!entered.insert(QPDFObjGen(static_cast<int>(current.number), current.generation)).second)
        return std::nullopt;
      auto kids = reader.kids(*node);
      if (!kids) return std::nullopt;

      // Every kid is read: the counts of those before the one that holds the page, and of those
      // after it, must add up to the node's own.
      std::uint64_t sum = 0;
      std::optional<Reference> chosen;
      bool chosen_is_page = false;
      std::uint64_t chosen_index = 0;
      std::set<QPDFObjGen> inner;
      for (const Kid& kid : *kids) {
        if (!kid.indirect) return std::nullopt;
        const Reference ref = reference_of(kid.og);
        auto k = reader.node(ref);
        if (!k) return std::nullopt;
        std::uint64_t pages = 1;  // a typed page is a leaf, whatever else it holds
        if (!k->typed_page) {
          if (!k->typed_pages || !k->has_kids || !k->count || *k->count < 0) return std::nullopt;
          if (entered.count(kid.og) != 0 || !inner.insert(kid.og).second) return std::nullopt;
          pages = static_cast<std::uint64_t>(*k->count);
        }
        if (!chosen && index < sum + pages) {
          chosen = ref;
          chosen_is_page = k->typed_page;
          chosen_index = index - sum;
          if (!chosen_is_page) read_as_kid = std::move(*k);
        }
        sum += pages;
        if (sum > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      }
      if (sum != static_cast<std::uint64_t>(*node->count) || !chosen) return std::nullopt;
      if (chosen_is_page) return chosen;
      current = *chosen;
      index = chosen_index;
    }
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

ReadResult<std::vector<Reference>> Document::pages() const { return walk_pages(*impl_, true); }

std::optional<Reference> Document::page_by_count(std::uint32_t number) const {
  auto found = descend_to_page(*impl_, number);
  (void)impl_->qpdf.getWarnings();
  return found;
}

namespace {

// Opens impl->data with qpdf and reads what the document needs up front.
Result<void> open(Document::Impl& d);

}  // namespace

Result<Document> load(ByteView pdf) {
  auto impl = std::make_unique<Document::Impl>();
  impl->owned.assign(pdf.begin(), pdf.end());
  impl->data = impl->owned;
  if (auto opened = open(*impl); !opened) return std::unexpected(std::move(opened).error());
  return Document(std::move(impl));
}

Result<Document> load_borrowed(ByteView pdf) {
  auto impl = std::make_unique<Document::Impl>();
  impl->data = pdf;
  if (auto opened = open(*impl); !opened) return std::unexpected(std::move(opened).error());
  return Document(std::move(impl));
}

Result<detail::PageByCount> detail::find_page_by_count(ByteView pdf, std::uint32_t number) {
  Document::Impl impl;
  impl.data = pdf;
  if (auto opened = open(impl); !opened) return std::unexpected(std::move(opened).error());
  PageByCount found;
  found.page = descend_to_page(impl, number, &found.nodes_read);
  return found;
}

Result<detail::PageWalk> detail::walk_page_tree(ByteView pdf, bool from_bytes) {
  Document::Impl impl;
  impl.data = pdf;
  if (auto opened = open(impl); !opened) return std::unexpected(std::move(opened).error());
  PageWalk walk;
  walk.pages = walk_pages(impl, from_bytes, &walk.from_bytes);
  return walk;
}

namespace {

// Counts what a stream decodes to, and stops the decoding once it passes the bound; keeps the
// decoded bytes while they fit the budget.
class DecodedSize final : public Pipeline {
 public:
  struct Exceeded {};  // not a std::exception: nothing in qpdf stops it on its way out
  DecodedSize(std::uint64_t limit, std::string* keep, std::uint64_t budget)
      : Pipeline("decoded size", nullptr), limit_(limit), keep_(keep), budget_(budget) {}
  void write(unsigned char const* data, size_t len) override {
    total_ += len;
    if (total_ > limit_) throw Exceeded{};
    if (!keep_) return;
    if (total_ > budget_) {
      std::string().swap(*keep_);
      keep_ = nullptr;
      return;
    }
    keep_->append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}
  std::uint64_t total() const { return total_; }
  bool kept() const { return keep_ != nullptr; }

 private:
  std::uint64_t limit_;
  std::string* keep_;
  std::uint64_t budget_;
  std::uint64_t total_ = 0;
};

// Whether the object streams the cross-reference entries name decode to more than
// kMaxObjectStreamBytes together. Each is decoded once; what they decode to is kept for the
// page-tree reader while it stays within kKeptObjectStreamBytes.
bool object_streams_too_large(Document::Impl& d) {
  std::set<int> streams;
  for (const auto& [og, entry] : d.xref)
    if (entry.getType() == 2) streams.insert(entry.getObjStreamNumber());
  std::uint64_t total = 0, kept = 0;
  for (const int number : streams) {
    std::string data;
    DecodedSize size(kMaxObjectStreamBytes - total, &data, kKeptObjectStreamBytes - kept);
    bool decoded = false;
    try {
      QPDFObjectHandle s = d.qpdf.getObject(number, 0);
      if (s.isStream()) decoded = s.pipeStreamData(&size, 0, qpdf_dl_specialized, true);
    } catch (const DecodedSize::Exceeded&) {
      return true;
    } catch (...) {
      // A stream that cannot be read fails where its objects are read.
    }
    d.object_stream_sizes[number] = size.total();
    if (decoded && size.kept()) {
      kept += data.size();
      d.kept_object_streams.emplace(number, std::move(data));
    }
    total += size.total();
    if (total > kMaxObjectStreamBytes) return true;
  }
  (void)d.qpdf.getWarnings();
  return false;
}

Result<void> open(Document::Impl& d) {
  QPDF& q = d.qpdf;

  auto opened = guarded([&]() -> ReadResult<void> {
    auto logger = QPDFLogger::create();
    logger->setInfo(logger->discard());
    logger->setWarn(logger->discard());
    logger->setError(logger->discard());
    q.setLogger(logger);
    q.setSuppressWarnings(true);
    q.processMemoryFile("PDF", reinterpret_cast<const char*>(d.data.data()),
                        d.data.size());
    return {};
  });
  if (!opened) return std::unexpected(invalid(std::move(opened).error()));

  bool repaired = false;
  auto checked = guarded([&]() -> ReadResult<bool> {
    // The key counts even when its value is null or missing, which qpdf takes as unencrypted.
    if (q.isEncrypted() || q.getTrailer().getDictAsMap().count("/Encrypt") != 0) return true;
    for (const auto& w : q.getWarnings())
      if (load_warning_is_repair(w)) repaired = true;
    d.xref = q.getXRefTable();
    return false;
  });
  if (!checked) return std::unexpected(invalid(std::move(checked).error()));
  if (*checked) return std::unexpected(Error::Unsupported("encrypted documents cannot be signed"));

  // What qpdf may have fixed without a word: the startxref value must point exactly at the last
  // section, and every entry at its object's header.
  const std::string_view file = d.file();
  if (auto sx = syntax::find_startxref(file)) {
    d.startxref = *sx;
    if (auto kind = syntax::section_at(file, *sx))
      d.kind = *kind;
    else
      repaired = true;
  } else {
    repaired = true;
  }
  // A last cross-reference stream whose own number the table gives to another object: two
  // objects under one number, and which one a reader sees depends on the order it reads them in
  // (an update chained after this section would see the other one).
  std::optional<std::uint64_t> stream_number;
  if (!repaired && d.kind == XrefKind::Stream)
    if (auto header = syntax::object_header(file, d.startxref)) stream_number = header->first;
  for (const auto& [og, entry] : d.xref) {
    if (og.getObj() > 0) d.highest = std::max(d.highest, static_cast<std::uint32_t>(og.getObj()));
    if (stream_number && static_cast<std::uint64_t>(og.getObj()) == *stream_number &&
        (entry.getType() != 1 || static_cast<std::uint64_t>(entry.getOffset()) != d.startxref))
      repaired = true;
    if (!repaired && entry.getType() == 1 &&
        !syntax::object_header_at(file, static_cast<std::uint64_t>(entry.getOffset()),
                                  static_cast<std::uint64_t>(og.getObj()),
                                  static_cast<std::uint64_t>(og.getGen())))
      repaired = true;
  }
  if (repaired) return std::unexpected(Error::Unsupported("the cross-reference table is damaged"));

  auto trailer = guarded([&]() -> ReadResult<Dictionary> {
    // From here on a bad object is an error, never a silent rebuild of the table.
    q.setAttemptRecovery(false);
    std::optional<Shape> shape = d.kind == XrefKind::Table
                                     ? syntax::table_trailer_shape(file, d.startxref)
                                     : syntax::object_shape(file, d.startxref, true);
    return convert_dictionary(q.getTrailer(), shape ? &*shape : nullptr, 0);
  });
  if (!trailer) return std::unexpected(invalid(std::move(trailer).error()));
  d.trailer = std::move(*trailer);
  if (object_streams_too_large(d))
    return std::unexpected(Error::Unsupported(kObjectStreamsTooLarge));
  return {};
}

}  // namespace

}  // namespace pades::pdf
