#pragma once
// A small ISO 7816-4 file tree: the master file, dedicated files selectable by identifier or
// by name, elementary files read with READ BINARY. Some files can only be read inside a
// secure channel.

#include <cstdint>
#include <optional>
#include <vector>

#include "bytes.hpp"

namespace virtual_card {

class FileSystem {
 public:
  static constexpr std::uint16_t kMasterFile = 0x3F00;
  FileSystem();

  // Adds a dedicated file under `parent` (an identifier already in the tree); an existing
  // one only takes the name.
  void add_directory(std::uint16_t parent, std::uint16_t fid, Bytes name = {});
  // Adds or replaces an elementary file under `parent`.
  void add_file(std::uint16_t parent, std::uint16_t fid, Bytes content,
                bool secure_channel_only);

  // SELECT (INS A4) and READ BINARY (INS B0); `secure` tells whether the command came
  // through a secure channel. Any other command gives nothing.
  std::optional<Bytes> handle(ByteView command, bool secure);

  // Bytes of the first elementary file with this identifier.
  std::optional<std::size_t> size(std::uint16_t fid) const;

  // Back to the master file, as after a reset.
  void reset();

 private:
  struct Node {
    std::uint16_t fid = 0;
    bool directory = false;
    Bytes name;
    Bytes content;
    bool secure_only = false;
    std::size_t parent = 0;
  };
  std::optional<std::size_t> find(std::uint16_t fid) const;
  std::optional<std::size_t> child(std::size_t dir, std::uint16_t fid) const;
  Bytes select(ByteView command);
  Bytes read_binary(ByteView command, bool secure);
  Bytes fci(const Node& node) const;

  std::vector<Node> nodes_;
  std::size_t current_dir_ = 0;
  std::optional<std::size_t> current_file_;
};

}  // namespace virtual_card
