// The update unpacker on archives made from the input: each entry's type, mode, path (from
// names that collide and climb), content or link target, written as a plain or gzip tar and
// unpacked into a fresh folder. Whatever the archive, nothing appears beside that folder and
// a file outside stays as it was; an archive that unpacks gives exactly one "Ovek.app"
// folder, with modes the tree check accepts and links that stay inside. The tree's
// Info.plist, and the input itself, go through the version reader.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bundle.hpp"
#include "checks.hpp"
#include "tree.hpp"
#include "unpack.hpp"

namespace {

namespace fs = std::filesystem;
using fuzz::check;

// Hands out the fuzz bytes in order, front to back. Running dry is no failure: byte() then gives 0
// and bytes() gives what is left, so a short input still describes a complete archive.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string bytes(std::size_t n) {
    // The request is cut to what remains, so pos_ never passes size_. With 10 bytes, 7 of them
    // read, bytes(5) gives 3.
    n = std::min(n, size_ - std::min(pos_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// One folder serves the whole process, made on the first call; each input then clears and refills
// "dest" and "outside" in it.
const fs::path& root() {
  static const fs::path r = [] {
    const char* shm = "/dev/shm";
    std::string name = (fs::exists(shm) ? std::string(shm) : fs::temp_directory_path().string()) +
                       "/ovek-fuzz-unpack-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the string must be writable and is only
    // complete after this call.
    if (!mkdtemp(name.data())) __builtin_trap();
    std::atexit([] { std::error_code ec; fs::remove_all(root(), ec); });
    return fs::path(name);
  }();
  return r;
}

// Names from a small set, so that entries meet, climb and name the tree.
std::string path_from(Input& in) {
  static const char* names[] = {"Ovek.app", "Contents", "MacOS", "tarnveil-desktop", "Info.plist",
                                "Resources", "a", "b", "..", ".", "", "Other.app", "PlugIns", "x.json"};
  // One byte shapes the path: the low two bits give one to four names, 0x40 a final slash, 0x80
  // the absolute prefix. The bytes 0x41, 0, 1 give "Ovek.app/Contents/".
  const std::uint8_t head = in.byte();
  std::string out;
  if (head & 0x80) out = (root() / "outside").string() + "/";  // absolute, into a folder we watch
  const int count = 1 + (head & 3);
  for (int i = 0; i < count; ++i) {
    if (i) out += '/';
    out += names[in.byte() % std::size(names)];
  }
  if (head & 0x40) out += '/';
  return out;
}

// Turns the remaining input into at most 24 entries and returns the finished archive's bytes.
std::string archive_of(Input& in, bool gzip) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK) __builtin_trap();
  for (int n = 0; n < 24 && !in.empty(); ++n) {
    const std::uint8_t kind = in.byte() % 5;
    // Twelve bits are kept, so setuid, setgid and sticky occur as well as the plain permissions.
    const unsigned mode = (in.byte() << 8 | in.byte()) & 07777;
    const std::string path = path_from(in);
    const std::uint8_t len = in.byte();
    // The high bit of len picks a path from the name set, which gives links targets that can
    // exist; otherwise up to 127 raw bytes follow. As a link target, raw bytes end at their first
    // zero, since they are passed as a C string.
    const std::string data = (len & 0x80) ? path_from(in) : in.bytes(len & 0x7F);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_perm(e, mode);
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (kind) {
      case 0:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        break;
      case 1: archive_entry_set_filetype(e, AE_IFDIR); break;
      case 2:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, data.c_str());
        break;
      case 3:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, data.c_str());
        // A hard link carries no content of its own, so no data follows its header.
        archive_entry_set_size(e, 0);
        break;
      default: archive_entry_set_filetype(e, AE_IFIFO); break;
    }
    // The result is not looked at: an entry the writer refuses does not end the run.
    archive_write_header(a, e);
    if (kind == 0 && !data.empty()) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing flushes the filter and the end of the archive into the buffer, so `used` is final only
  // after this.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets callers compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// Follows the path, a final link included, with the kernel refusing any step above tree_fd or to
// an absolute target (EXDEV, hence false). A dangling link or a loop counts as inside, because
// resolution ended without leaving.
bool stays_inside(int tree_fd, const std::string& rel) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, tree_fd, rel.c_str(), &how, sizeof how);
  if (fd >= 0) close(static_cast<int>(fd));
  return fd >= 0 || errno == ENOENT || errno == ELOOP;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace d = ovek_updater::detail;
  (void)d::short_version_of_plist(std::string_view(reinterpret_cast<const char*>(data), size));

  const fs::path dest = root() / "dest";
  const fs::path outside = root() / "outside";
  std::error_code ec;
  // The root outlives a single input, so leftovers of the last one would upset the exact listings
  // below. remove_all deletes links themselves, not what they point to.
  fs::remove_all(dest, ec);
  fs::remove_all(outside, ec);
  fs::create_directories(dest);
  fs::create_directories(outside);
  const std::string kept = "outside the tree\n";
  {
    // The mode is compared exactly later, so the umask must leave 0644 whole.
    int fd = open((outside / "kept").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, kept.data(), kept.size()) != static_cast<ssize_t>(kept.size())) __builtin_trap();
    close(fd);
  }

  Input in(data, size);
  const bool gzip = in.byte() & 1;
  const std::string tar = archive_of(in, gzip);
  int fd = memfd_create("update", MFD_CLOEXEC);
  // The write leaves the offset at the end of the data, and nothing here rewinds it before unpack.
  if (fd < 0 || write(fd, tar.data(), tar.size()) != static_cast<ssize_t>(tar.size())) __builtin_trap();
  auto unpacked = d::unpack(fd, dest, {1 << 20, 64});
  close(fd);

  // Nothing written beside the folder, through any path.
  check(names_in(root()) == (std::vector<std::string>{"dest", "outside"}));
  check(names_in(outside) == std::vector<std::string>{"kept"});
  struct stat st{};
  // lstat also exposes a file replaced by a link, whose own mode would not be 0644.
  check(lstat((outside / "kept").c_str(), &st) == 0 && (st.st_mode & 07777) == 0644 &&
        st.st_size == static_cast<off_t>(kept.size()));

  // The checks above have already run, so a refused archive is held to them too; what it left in
  // dest is not examined.
  if (!unpacked) {
    check(!unpacked.error().empty());
    return 0;
  }
  const fs::path tree = dest / d::kTreeName;
  check(names_in(dest) == std::vector<std::string>{d::kTreeName});
  // Without following links, so a link to a folder does not pass for the tree.
  check(lstat(tree.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  auto sealed = d::check_and_flush_tree(tree);
  check(sealed.has_value());
  int tree_fd = open(tree.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  check(tree_fd >= 0);
  // The iterator does not descend into linked folders by default, so the walk itself stays in the
  // tree.
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) check(stays_inside(tree_fd, fs::relative(it->path(), tree).string()));
  }
  close(tree_fd);
  // A tree without a readable version is accepted; only the length of one that is found is
  // bounded.
  if (auto v = d::declared_version(tree)) check(v->size() <= d::kMaxInfoPlistBytes);
  return 0;
}
