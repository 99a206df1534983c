#pragma once
// SHA-256 (FIPS 180-4), one-shot and streamed over several pieces: the shared one.

#include "ovek/sha256.hpp"
#include "pades/types.hpp"

namespace pades {

using Sha256Digest = ovek::Sha256Digest;
// Feeds pieces in order without joining them; finish() gives the digest of everything fed
// and ends the hash (further use stops the program).
using Sha256 = ovek::Sha256;

inline Sha256Digest sha256(ByteView data) { return ovek::sha256(data); }

}  // namespace pades
