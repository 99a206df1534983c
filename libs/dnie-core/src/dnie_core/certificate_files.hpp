#pragma once
// The card's user certificates, found through its PKCS#15 structures (EF.ODF, then the
// certificate directory files).

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "dnie_core/certificates.hpp"
#include "dnie_core/transport.hpp"
#include "dnie_core/types.hpp"
#include "dnie_core/x509.hpp"

namespace dnie_core::certificates {

using FileId = std::array<std::uint8_t, 2>;

// A PKCS#15 Path: file identifiers from where the path starts, and optionally the part of the
// last file that holds the object.
struct FilePath {
  struct Range {
    std::uint32_t index = 0;   // at most 24 bits
    std::uint32_t length = 0;  // at most 24 bits
    friend bool operator==(const Range&, const Range&) = default;
  };
  std::vector<FileId> path;  // never empty
  std::optional<Range> range;
  friend bool operator==(const FilePath&, const FilePath&) = default;
};

// One top-level element of a card file; `content` points into the file's bytes.
struct Record {
  std::uint8_t tag = 0;
  ByteView content;
};

// Reads every certificate the card's directory files list and returns the one of `kind`.
// Runs inside the caller's card transaction; nothing is cached between calls.
Result<types::Certificate> read_certificate(transport::CardTransport& channel, types::KeyKind kind);

// Selects along `file_path` (from the master file, or from the PKCS#15 application when
// `from_master_file` is false and the path does not start with 3F00) and reads its last file,
// or only the path's range of it.
Result<Bytes> read_path(transport::CardTransport& channel, const FilePath& file_path,
                        bool from_master_file);

// Top-level elements up to the end of the data or to padding (a tag byte 00 or FF).
Result<std::vector<Record>> records(ByteView bytes);
// Paths of the certificate directory files listed in EF.ODF.
Result<std::vector<FilePath>> odf_cdf_paths(ByteView odf);
// Paths of the certificate files listed in a certificate directory file.
Result<std::vector<FilePath>> cdf_certificate_paths(ByteView cdf);
// A Path from the content of its SEQUENCE.
Result<FilePath> parse_path(ByteView content);

// A certificate file stored as plain DER or zlib-compressed behind an 8-byte length header.
Result<x509::CertificateDetails> certificate_details(ByteView bytes);

}  // namespace dnie_core::certificates
