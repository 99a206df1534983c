/*
 * Keeps the tree as a flat vector of nodes that name their parent by index, with the master file
 * at index 0, and answers SELECT and READ BINARY on it. SELECT moves the current directory and
 * current file; READ BINARY works on the current file, so an elementary file must have been
 * selected first. Replies to both end in two status bytes, and a refused command leaves the
 * selection as it was. Nodes are never removed or reordered, which keeps the stored indices valid.
 */
#include "file_system.hpp"

#include <algorithm>

namespace virtual_card {

namespace {
Bytes sw(std::uint8_t a, std::uint8_t b) { return {a, b}; }
}  // namespace

FileSystem::FileSystem() {
  Node mf;
  mf.fid = kMasterFile;
  mf.directory = true;
  nodes_.push_back(mf);
}

// Searches the whole tree in the order of adding, so when two directories hold the same identifier
// the node added first is found.
std::optional<std::size_t> FileSystem::find(std::uint16_t fid) const {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].fid == fid) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> FileSystem::child(std::size_t dir, std::uint16_t fid) const {
  // Starts at 1 because the master file has itself as parent and would otherwise count as its own
  // child.
  for (std::size_t i = 1; i < nodes_.size(); ++i) {
    if (nodes_[i].parent == dir && nodes_[i].fid == fid) return i;
  }
  return std::nullopt;
}

void FileSystem::add_directory(std::uint16_t parent, std::uint16_t fid, Bytes name) {
  // An identifier that is not in the tree falls back to index 0, the master file.
  const std::size_t p = find(parent).value_or(0);
  if (auto existing = child(p, fid); existing && nodes_[*existing].directory) {
    if (!name.empty()) nodes_[*existing].name = std::move(name);
    return;
  }
  Node n;
  n.fid = fid;
  n.directory = true;
  n.name = std::move(name);
  n.parent = p;
  nodes_.push_back(std::move(n));
}

void FileSystem::add_file(std::uint16_t parent, std::uint16_t fid, Bytes content,
                          bool secure_channel_only) {
  const std::size_t p = find(parent).value_or(0);
  // Replacing in place keeps the index, so a file that is currently selected stays selected and
  // reads give the new content.
  if (auto existing = child(p, fid)) {
    nodes_[*existing].content = std::move(content);
    nodes_[*existing].secure_only = secure_channel_only;
    return;
  }
  Node n;
  n.fid = fid;
  n.content = std::move(content);
  n.secure_only = secure_channel_only;
  n.parent = p;
  nodes_.push_back(std::move(n));
}

std::optional<std::size_t> FileSystem::size(std::uint16_t fid) const {
  auto i = find(fid);
  if (!i || nodes_[*i].directory) return std::nullopt;
  return nodes_[*i].content.size();
}

void FileSystem::reset() {
  current_dir_ = 0;
  current_file_.reset();
}

std::optional<Bytes> FileSystem::handle(ByteView c, bool secure) {
  // The class byte must be exactly 00, so secure messaging bits have to be cleared before a
  // command gets here.
  if (c.size() < 4 || c[0] != 0x00) return std::nullopt;
  if (c[1] == 0xA4) return select(c);
  if (c[1] == 0xB0) return read_binary(c, secure);
  return std::nullopt;
}

// 6F 07 85 05 <type> <fid> <size>: the size is bytes 3 and 4 of the 85 element.
Bytes FileSystem::fci(const Node& node) const {
  // An elementary file 6020 of 300 bytes gives 6F 07 85 05 01 60 20 01 2C; a directory reports
  // size 0.
  const std::size_t size = node.directory ? 0 : node.content.size();
  return {0x6F, 0x07, 0x85, 0x05, static_cast<std::uint8_t>(node.directory ? 0x38 : 0x01),
          static_cast<std::uint8_t>(node.fid >> 8), static_cast<std::uint8_t>(node.fid),
          static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
}

Bytes FileSystem::select(ByteView c) {
  if (c.size() < 5) return sw(0x67, 0x00);
  const std::uint8_t p1 = c[2], p2 = c[3], lc = c[4];
  // Bytes after the data, such as an Le, are accepted and ignored.
  if (c.size() < 5u + lc || lc == 0) return sw(0x67, 0x00);
  ByteView data = c.subspan(5, lc);
  std::optional<std::size_t> target;
  if (p1 == 0x04) {
    // The whole name must match, as this form of std::equal compares lengths too. The loop runs on
    // after a match, so the last directory with the name wins.
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].directory && !nodes_[i].name.empty() &&
          std::equal(nodes_[i].name.begin(), nodes_[i].name.end(), data.begin(), data.end())) {
        target = i;
      }
    }
  } else if (p1 == 0x00 && lc == 2) {
    const std::uint16_t fid = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    if (fid == kMasterFile) {
      target = 0;
    } else {
      // Children of the current directory, then the directory's siblings.
      target = child(current_dir_, fid);
      // Skipped at the master file, whose parent is itself: the same search would only run again.
      if (!target && current_dir_ != 0) target = child(nodes_[current_dir_].parent, fid);
    }
  } else {
    return sw(0x6A, 0x86);
  }
  if (!target) return sw(0x6A, 0x82);
  const Node& n = nodes_[*target];
  if (n.directory) {
    current_dir_ = *target;
    // Until an elementary file is selected again, READ BINARY answers 69 86.
    current_file_.reset();
  } else {
    // The file's own directory becomes current, so its sibling files can be selected next by
    // identifier.
    current_dir_ = n.parent;
    current_file_ = *target;
  }
  // P2 0C asks for no file information, only the status.
  if (p2 == 0x0C) return sw(0x90, 0x00);
  Bytes reply = fci(n);
  reply.push_back(0x90);
  reply.push_back(0x00);
  return reply;
}

Bytes FileSystem::read_binary(ByteView c, bool secure) {
  if (c.size() != 5) return sw(0x67, 0x00);
  if (!current_file_) return sw(0x69, 0x86);
  const Node& n = nodes_[*current_file_];
  if (n.secure_only && !secure) return sw(0x69, 0x82);
  if (c[2] & 0x80) return sw(0x6A, 0x86);  // short EF identifiers are not used
  // The top bit of P1 is clear here, so offsets reach 0x7FFF; P1 P2 = 01 2C means 300.
  const std::size_t offset = static_cast<std::size_t>(c[2] << 8 | c[3]);
  const std::size_t le = c[4] == 0 ? 256 : c[4];
  // An offset equal to the size passes and returns no data, just 62 82.
  if (offset > n.content.size()) return sw(0x6B, 0x00);
  // For a 300-byte file, offset 256 and Le 00 ask for 256 bytes; 44 are left, so the reply is
  // those 44 and then 62 82.
  const std::size_t take = std::min(le, n.content.size() - offset);
  Bytes reply(n.content.begin() + static_cast<std::ptrdiff_t>(offset),
              n.content.begin() + static_cast<std::ptrdiff_t>(offset + take));
  // Fewer bytes than asked: the end of the file came first.
  reply.push_back(take < le ? 0x62 : 0x90);
  reply.push_back(take < le ? 0x82 : 0x00);
  return reply;
}

}  // namespace virtual_card
