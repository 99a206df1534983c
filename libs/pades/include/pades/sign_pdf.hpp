#pragma once
// Signing a PDF: the input followed by one incremental update with a visible PAdES signature.

#include <cstddef>

#include "pades/error.hpp"
#include "pades/signer.hpp"
#include "pades/timestamp_client.hpp"
#include "pades/types.hpp"

namespace pades {

// The complete signed file. Pure and synchronous: it reads nothing but `pdf`, and reaches the
// key holder and the time-stamp authority only through `signer` and `timestamp_client` (null:
// no time stamp). Blocks for as long as the signer does. `pdf` is never modified.
Result<Bytes> sign_pdf(ByteView pdf, signer::Signer& signer,
                       tsa::TimestampClient* timestamp_client, const SignOptions& options);

// Spare capacity that holds the update of a usual document: the 65,538-byte signature hole and
// a few kilobytes for the appearance, the rewritten page and form or catalog, and the
// cross-reference section. Only a page, form or catalog dictionary of tens of kilobytes (a page
// with thousands of annotations) or a reason or location of that length needs more.
inline constexpr std::size_t kSignatureUpdateHeadroom = 128 * 1024;

// sign_pdf for a caller that holds the file in a buffer of its own and does not need it
// unsigned afterwards: the same steps and checks, and on success `pdf` holds exactly the bytes
// sign_pdf would return, without a second copy of the file ever existing. The update is appended
// after the document has been read and released; with `kSignatureUpdateHeadroom` of spare
// capacity (reserve it before reading the file in) the buffer is not reallocated, and when the
// update is larger it is reallocated once, to the size needed. On any failure `pdf` is cut back
// to its original length and so holds its original bytes again (its capacity may have grown).
Result<void> sign_pdf_in_place(Bytes& pdf, signer::Signer& signer,
                               tsa::TimestampClient* timestamp_client, const SignOptions& options);

}  // namespace pades
