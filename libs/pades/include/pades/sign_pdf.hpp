#pragma once
// Signing a PDF: the input followed by one incremental update with a visible PAdES signature.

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

}  // namespace pades
