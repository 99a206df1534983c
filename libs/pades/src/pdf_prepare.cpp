// The incremental update that adds a signature field, and writing the SignedData into its hole.
// Every byte after the input comes from the serialiser; the input itself is copied unchanged.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include "pades/appearance.hpp"
#include "pades/pdf.hpp"
#include "pdf_internal.hpp"
#include "pdf_update.hpp"

namespace pades::pdf {

namespace {

// qpdf, like most readers, keeps object numbers in a signed 32-bit int; numbers above it would
// give a file that nobody, this engine included, can read back.
constexpr std::uint64_t kMaxObjectNumber = std::numeric_limits<std::int32_t>::max();

constexpr std::string_view kSigHead =
    "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /ByteRange ";
constexpr std::string_view kByteRangePlaceholder = "[0 0000000000 0000000000 0000000000]";
constexpr std::string_view kEndObj = "\nendobj\n";

void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

void append_uint(Bytes& b, std::uint64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 24 characters hold every 64-bit value
  b.insert(b.end(), digits, end);
}

void append_ref(Bytes& b, std::uint32_t number, std::uint16_t generation) {
  append_uint(b, number);
  b.push_back(' ');
  append_uint(b, generation);
  append(b, " R");
}

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "pades::pdf::Prepared: %s\n", message);
  std::abort();
}

// The largest of the trailer's /Size, the highest object number plus one and the size of the
// cross-reference information.
std::uint64_t first_new_number(const Document& document) {
  std::uint64_t n = 0;
  if (const Object* size = document.trailer().find("Size"))
    if (const auto* i = size->get_if<std::int64_t>(); i && *i > 0) n = static_cast<std::uint64_t>(*i);
  n = std::max(n, static_cast<std::uint64_t>(document.highest_object_number()) + 1);
  n = std::max(n, static_cast<std::uint64_t>(document.xref_size()));
  return n;
}

// The items of an optional array value (absent: none), following references.
Result<Array> array_items(const Document& document, const Object* value) {
  if (!value) return Array{};
  auto resolved = document.resolve(*value);
  if (!resolved) return std::unexpected(invalid(std::move(resolved).error()));
  if (Array* items = resolved->get_if<Array>()) return std::move(*items);
  return std::unexpected(invalid(ReaderError::type_mismatch("Array", resolved->kind())));
}

bool finite(float v) { return std::isfinite(v); }

// PDF names cannot hold a null byte, not even escaped: readers stop the name there, so a
// rewritten dictionary with one would no longer parse. qpdf hands such names over from damaged
// objects.
bool has_null_name(const Object& o);
bool has_null_name(const Dictionary& d) {
  for (const auto& [key, value] : d)
    if (key.find('\0') != std::string::npos || has_null_name(value)) return true;
  return false;
}
bool has_null_name(const Object& o) {
  if (const Name* n = o.get_if<Name>()) return n->bytes.find('\0') != std::string::npos;
  if (const Array* a = o.get_if<Array>())
    return std::any_of(a->begin(), a->end(), [](const Object& i) { return has_null_name(i); });
  if (const Dictionary* d = o.get_if<Dictionary>()) return has_null_name(*d);
  return false;
}

}  // namespace

std::array<ByteView, 2> Prepared::signed_ranges() const {
  return detail::signed_ranges(bytes, {contents_start, contents_end});
}

Result<void> Prepared::embed(ByteView cms) {
  return detail::embed(bytes, {contents_start, contents_end}, cms);
}

std::string unique_field_name(const Document& document, std::span<const Object> fields) {
  std::set<std::string> taken;
  for (const Object& item : fields) {
    auto field = document.resolve(item);
    if (!field) continue;
    const Dictionary* d = field->get_if<Dictionary>();
    if (!d) continue;
    const Object* t = d->find("T");
    if (!t) continue;
    // An indirect /T names the field just the same.
    auto name = document.resolve(*t);
    if (!name) continue;
    if (const String* s = name->get_if<String>()) taken.insert(decode_text(s->bytes));
  }
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = "Signature" + std::to_string(n);
    if (!taken.contains(candidate)) return candidate;
  }
}

namespace detail {

std::array<ByteView, 2> signed_ranges(ByteView file, Hole hole) {
  if (hole.start > hole.end || hole.end > file.size())
    fatal("the /Contents hole lies outside the file");
  return {file.first(static_cast<std::size_t>(hole.start)),
          file.subspan(static_cast<std::size_t>(hole.end))};
}

Result<void> embed(Bytes& file, Hole hole, ByteView cms) {
  if (cms.size() > Prepared::kReserved)
    return std::unexpected(Error::SignatureTooLarge(cms.size(), Prepared::kReserved));
  if (hole.end > file.size() || hole.end < hole.start ||
      hole.end - hole.start != Prepared::kContentsDigits + 2 || file[hole.start] != '<' ||
      file[hole.end - 1] != '>')
    fatal("the /Contents hole is not where the update put it");
  const std::string digits = hex_upper(cms);
  auto at = file.begin() + static_cast<std::ptrdiff_t>(hole.start + 1);
  auto end = std::copy(digits.begin(), digits.end(), at);
  // Zeros after the digits, so that a second call with a shorter SignedData leaves no tail.
  std::fill(end, at + static_cast<std::ptrdiff_t>(Prepared::kContentsDigits), '0');
  return {};
}

Result<UpdatePlan> plan_update(const Document& document, const SignatureFields& fields) {
  const Rect& r = fields.rect;
  if (!finite(r.x) || !finite(r.y) || !finite(r.width) || !finite(r.height))
    return std::unexpected(Error::InvalidRect("coordinates must be finite numbers"));
  // Finite corners can still add up to infinity, which no PDF number can say.
  const float right = r.x + r.width;
  const float top = r.y + r.height;
  if (!finite(right) || !finite(top))
    return std::unexpected(Error::InvalidRect("the far corner of the box is not a finite number"));

  UpdatePlan plan;

  // The page: by the node counts when they add up on the way down, else from the whole list.
  std::optional<Reference> found = document.page_by_count(fields.page);
  if (!found) {
    auto pages = document.pages();
    if (!pages) return std::unexpected(invalid(std::move(pages).error()));
    if (fields.page == 0 || fields.page > pages->size()) {
      const auto count = static_cast<std::uint32_t>(
          std::min<std::size_t>(pages->size(), std::numeric_limits<std::uint32_t>::max()));
      return std::unexpected(Error::PageOutOfRange(fields.page, count));
    }
    found = (*pages)[fields.page - 1];
  }
  const Reference page = *found;
  plan.page = page;

  // The catalog's reference.
  const Object* root_value = document.trailer().find("Root");
  if (!root_value) return std::unexpected(invalid(ReaderError::missing_key("Root")));
  const Reference* root_ref = root_value->get_if<Reference>();
  if (!root_ref)
    return std::unexpected(invalid(ReaderError::type_mismatch("Reference", root_value->kind())));
  const Reference root = *root_ref;

  // Numbers of the new objects: N .. N+3, and N+4 for a cross-reference stream.
  const std::uint64_t first = first_new_number(document);
  if (first + 5 > kMaxObjectNumber)
    return std::unexpected(Error::Unsupported("the document has too many objects"));
  const auto n = static_cast<std::uint32_t>(first);
  plan.first = n;

  // The catalog.
  auto catalog = document.dictionary(root.number, root.generation);
  if (!catalog) return std::unexpected(invalid(std::move(catalog).error()));

  // The interactive form, direct or indirect.
  std::optional<Reference> form_ref;
  Dictionary form;
  if (const Object* acroform = catalog->find("AcroForm")) {
    if (const Reference* ref = acroform->get_if<Reference>()) {
      auto d = document.dictionary(ref->number, ref->generation);
      if (!d) return std::unexpected(invalid(std::move(d).error()));
      form = std::move(*d);
      form_ref = *ref;
    } else if (const Dictionary* d = acroform->get_if<Dictionary>()) {
      form = *d;
    }
  }

  // The page and the form (or, for a direct form, the catalog) are both rewritten: one object
  // written twice in one section would leave only one of the two changes.
  if (form_ref ? form_ref->number == page.number : root.number == page.number)
    return std::unexpected(Error::Pdf(form_ref ? "the page is also the interactive form"
                                               : "the page is also the document catalog"));

  // The field list with the new field.
  auto field_list = array_items(document, form.find("Fields"));
  if (!field_list) return std::unexpected(field_list.error());
  plan.field_name = unique_field_name(document, *field_list);
  field_list->push_back(Object::reference(n + 1, 0));
  form.set("Fields", Object::array(std::move(*field_list)));
  form.set("SigFlags", Object::integer(3));  // SignaturesExist | AppendOnly

  // The page with the new widget.
  auto page_dict = document.dictionary(page.number, page.generation);
  if (!page_dict) return std::unexpected(invalid(std::move(page_dict).error()));
  auto annots = array_items(document, page_dict->find("Annots"));
  if (!annots) return std::unexpected(annots.error());
  annots->push_back(Object::reference(n + 1, 0));
  page_dict->set("Annots", Object::array(std::move(*annots)));

  const Object* info = document.trailer().find("Info");
  const Object* id = document.trailer().find("ID");
  if (has_null_name(form) || (!form_ref && has_null_name(*catalog)) || has_null_name(*page_dict) ||
      (info && has_null_name(*info)) || (id && has_null_name(*id)))
    return std::unexpected(Error::Unsupported("a name with a null byte cannot be written"));

  // The rewritten objects, serialised now: the writing half no longer has the document.
  if (form_ref) {
    plan.form_or_catalog = *form_ref;
    if (auto w = write_dictionary(plan.form_or_catalog_body, form); !w)
      return std::unexpected(w.error());
  } else {
    catalog->set("AcroForm", Object::dictionary(std::move(form)));
    plan.form_or_catalog = root;
    if (auto w = write_dictionary(plan.form_or_catalog_body, *catalog); !w)
      return std::unexpected(w.error());
  }
  if (auto w = write_dictionary(plan.page_body, *page_dict); !w) return std::unexpected(w.error());

  // Trailer entries: /Root, and /Info and /ID as they were.
  Bytes& trailer = plan.trailer_entries;
  append(trailer, "/Root ");
  append_ref(trailer, root.number, root.generation);
  for (const char* key : {"Info", "ID"}) {
    if (const Object* value = document.trailer().find(key)) {
      trailer.push_back(' ');
      write_name(trailer, key);
      trailer.push_back(' ');
      if (auto w = write_object(trailer, *value); !w) return std::unexpected(w.error());
    }
  }
  plan.xref_kind = document.last_xref_kind();
  plan.previous = document.startxref();
  return plan;
}

namespace {

// The texts of the signature dictionary after its hole, and of the widget.
std::string signature_tail(const SignatureFields& fields) {
  std::string s = " /M " + hex_string(fields.date);
  if (fields.reason) s += " /Reason " + text_string(*fields.reason);
  if (fields.location) s += " /Location " + text_string(*fields.location);
  return s + " >>";
}

// Generous for "{number} {generation} obj\n" (at most 21 bytes) and for the fixed text of either
// kind of cross-reference section with seven entries (under 400 bytes).
constexpr std::size_t kHeaderBound = 32;
constexpr std::size_t kXrefBound = 1024;
constexpr std::size_t kWidgetBound = 512;  // the widget's text but its field name
constexpr std::size_t kAppearanceHeadBound = 256;  // and its "\nendstream"
constexpr std::size_t kFontBound = 128;

}  // namespace

std::size_t update_size_bound(const UpdatePlan& plan, const SignatureFields& fields) {
  std::size_t tail = 4 + 2 + 2 * fields.date.size() + 3;
  // text_string: "<FEFF", four digits per UTF-16 unit (at most one unit per input byte), ">".
  if (fields.reason) tail += 9 + 6 + 4 * fields.reason->size();
  if (fields.location) tail += 11 + 6 + 4 * fields.location->size();
  return 1 + 6 * (kHeaderBound + kEndObj.size()) + kSigHead.size() +
         kByteRangePlaceholder.size() + 11 + Prepared::kContentsDigits + 2 + tail +
         kWidgetBound + 2 + 2 * plan.field_name.size() + kAppearanceHeadBound +
         fields.appearance.size() + kFontBound + plan.form_or_catalog_body.size() +
         plan.page_body.size() + kXrefBound + plan.trailer_entries.size();
}

Result<Hole> append_update(Bytes& file, const UpdatePlan& plan, const SignatureFields& fields) {
  file.reserve(file.size() + update_size_bound(plan, fields));
  Bytes& b = file;
  const std::uint32_t n = plan.first;
  const Rect& r = fields.rect;
  Hole hole;

  // The input, ending with a line end.
  if (b.empty() || (b.back() != '\n' && b.back() != '\r')) b.push_back('\n');

  // The objects.
  std::vector<OffsetEntry> offsets;
  begin_object(b, offsets, n, 0);
  append(b, kSigHead);
  const std::size_t byte_range_at = b.size();
  append(b, kByteRangePlaceholder);
  append(b, " /Contents ");
  hole.start = b.size();
  b.push_back('<');
  b.resize(b.size() + Prepared::kContentsDigits, '0');
  b.push_back('>');
  hole.end = b.size();
  append(b, signature_tail(fields));
  append(b, kEndObj);

  begin_object(b, offsets, n + 1, 0);
  append(b, "<< /Type /Annot /Subtype /Widget /FT /Sig /T ");
  append(b, hex_string(plan.field_name));
  append(b, " /V ");
  append_ref(b, n, 0);
  append(b, " /F 132 /P ");  // Print | Locked
  append_ref(b, plan.page.number, plan.page.generation);
  append(b, " /Rect [");
  append(b, appearance::num(r.x) + ' ' + appearance::num(r.y) + ' ' +
                appearance::num(r.x + r.width) + ' ' + appearance::num(r.y + r.height));
  append(b, "] /AP << /N ");
  append_ref(b, n + 2, 0);
  append(b, " >> >>");
  append(b, kEndObj);

  begin_object(b, offsets, n + 2, 0);
  append(b, "<< /Type /XObject /Subtype /Form /BBox [0 0 ");
  append(b, appearance::num(r.width) + ' ' + appearance::num(r.height));
  append(b, "] /Resources << /Font << /F1 ");
  append_ref(b, n + 3, 0);
  append(b, " >> >> /Length ");
  append_uint(b, fields.appearance.size());
  append(b, " >>\nstream\n");
  b.insert(b.end(), fields.appearance.begin(), fields.appearance.end());
  append(b, "\nendstream");
  append(b, kEndObj);

  begin_object(b, offsets, n + 3, 0);
  append(b, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  append(b, kEndObj);

  begin_object(b, offsets, plan.form_or_catalog.number, plan.form_or_catalog.generation);
  b.insert(b.end(), plan.form_or_catalog_body.begin(), plan.form_or_catalog_body.end());
  append(b, kEndObj);

  begin_object(b, offsets, plan.page.number, plan.page.generation);
  b.insert(b.end(), plan.page_body.begin(), plan.page_body.end());
  append(b, kEndObj);

  // The cross-reference section, of the document's own kind.
  const std::string_view entries = as_chars(plan.trailer_entries);
  if (auto w = plan.xref_kind == XrefKind::Table
                   ? detail::write_xref_table_checked(b, std::move(offsets), n + 4, plan.previous,
                                                      entries)
                   : write_xref_stream(b, std::move(offsets), n + 4, plan.previous, entries);
      !w) {
    return std::unexpected(w.error());
  }

  // /ByteRange over everything but the hole, padded to the placeholder's width.
  std::string range = "[0 " + std::to_string(hole.start) + ' ' + std::to_string(hole.end) + ' ' +
                      std::to_string(b.size() - hole.end) + ']';
  if (range.size() > kByteRangePlaceholder.size())
    return std::unexpected(Error::Unsupported("the document is too large"));
  range.resize(kByteRangePlaceholder.size(), ' ');
  std::copy(range.begin(), range.end(), b.begin() + static_cast<std::ptrdiff_t>(byte_range_at));
  return hole;
}

}  // namespace detail

Result<Prepared> prepare(ByteView pdf, const Document& document, const SignatureFields& fields) {
  auto plan = detail::plan_update(document, fields);
  if (!plan) return std::unexpected(std::move(plan).error());
  Prepared out;
  out.bytes.reserve(pdf.size() + detail::update_size_bound(*plan, fields));
  out.bytes.assign(pdf.begin(), pdf.end());
  auto hole = detail::append_update(out.bytes, *plan, fields);
  if (!hole) return std::unexpected(std::move(hole).error());
  out.contents_start = hole->start;
  out.contents_end = hole->end;
  return out;
}

}  // namespace pades::pdf
