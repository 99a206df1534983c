#pragma once
// The signature update in two halves: what it needs from the document, read while the document
// is open, and writing it, which needs only that plan. Between the two the document can be
// released, so the update can go at the end of the very buffer the document was reading.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "pades/pdf.hpp"

namespace pades::pdf::detail {

struct UpdatePlan {
  std::uint32_t first = 0;  // N: the signature dictionary; N+1..N+3 follow, N+4 the xref stream
  Reference page;
  std::string field_name;
  // The rewritten form (when it is indirect) or catalog, and the rewritten page, serialised.
  Reference form_or_catalog;
  Bytes form_or_catalog_body;
  Bytes page_body;
  Bytes trailer_entries;
  XrefKind xref_kind = XrefKind::Table;
  std::uint64_t previous = 0;  // the document's startxref
};

// Offsets of the "<" that opens /Contents and just after its ">".
struct Hole {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Every check of the update that reads the document, in the order prepare makes them.
Result<UpdatePlan> plan_update(const Document& document, const SignatureFields& fields);

// At least the number of bytes append_update adds.
std::size_t update_size_bound(const UpdatePlan& plan, const SignatureFields& fields);

// Appends the update to `file`, which holds the document's bytes and nothing else. Reserves the
// bound first, so it reallocates at most once and only when the capacity falls short. On failure
// (a document too large for its cross-reference kind) the appended bytes are still there: the
// caller cuts them off.
Result<Hole> append_update(Bytes& file, const UpdatePlan& plan, const SignatureFields& fields);

// The bytes before the hole and after it.
std::array<ByteView, 2> signed_ranges(ByteView file, Hole hole);

// Writes the SignedData's hex digits into the hole, zeros after them; fails with
// SignatureTooLarge, changing nothing, when it does not fit.
Result<void> embed(Bytes& file, Hole hole, ByteView cms);

}  // namespace pades::pdf::detail
