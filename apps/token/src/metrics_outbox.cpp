/*
 * Drops small JSON files into an outbox folder and gives up silently when anything goes wrong.
 * recordFailure maps an error to an outcome and passes it to record, which checks the marker and
 * the number of records, builds the body and a fresh name, writes a .tmp file and then renames it
 * to .json. A program that reads only names ending in .json therefore never meets a half-written
 * record. The one piece of shared state is the replaceable UUID source, which sits behind a lock.
 */
#include "metrics_outbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ovek/guarded.hpp"
#include "ovek/hex.hpp"
#include "ovek/unique_fd.hpp"
#include "ovek_system/folders.hpp"

namespace tarnveil_token {
namespace {

// An empty function stands for the normal random source. Being a function-local static, it is
// built on first use, whatever the order of static initialisation.
ovek::Guarded<std::function<std::string()>>& uuid_source() {
  static ovek::Guarded<std::function<std::string()>> source;
  return source;
}

// Closes a descriptor on every path.
// The count of names ending in ".json", or none when the folder cannot be listed.
std::optional<int> count_records(int dirfd) {
  // Opens the folder again instead of using dirfd itself, because closedir closes the descriptor
  // that the stream took over, and record still needs its own.
  const int listing = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return std::nullopt;
  DIR* dir = ::fdopendir(listing);
  // Only a failed fdopendir leaves the descriptor with this function; after success it belongs to
  // dir.
  if (dir == nullptr) {
    ::close(listing);
    return std::nullopt;
  }
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::string_view(entry->d_name).ends_with(".json")) ++count;
  }
  ::closedir(dir);
  return count;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // write may accept fewer bytes than asked, so each round continues after the bytes already
    // done.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Moves tmp to json without ever replacing an existing json.
bool rename_no_replace(int dirfd, const std::string& from, const std::string& to) {
  if (::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only errors that mean the flag is unsupported lead to the fallback. An existing target gives
  // EEXIST and ends here, with both files untouched.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  // The file system refuses the flag: a hard link fails when the target exists.
  if (::linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) != 0) return false;
  ::unlinkat(dirfd, from.c_str(), 0);
  return true;
}

}  // namespace

std::string_view text(AuthOutcome outcome) {
  switch (outcome) {
    case AuthOutcome::success: return "success";
    case AuthOutcome::wrongPin: return "wrong_pin";
    case AuthOutcome::pinBlocked: return "pin_blocked";
    case AuthOutcome::cardError: return "card_error";
  }
  // Reached only by a value outside the enumerators, which is reported like a card error.
  return "card_error";
}

std::optional<MetricsOutbox> MetricsOutbox::standard() {
  auto folder = ovek_system::folders::metrics_outbox_folder();
  if (!folder) return std::nullopt;
  return MetricsOutbox(std::move(*folder));
}

std::optional<AuthOutcome> MetricsOutbox::outcome(const ExtensionError& error) {
  const auto* dnie = std::get_if<DnieError>(&error);
  // An error that did not come from the card layer still counts as a card error.
  if (dnie == nullptr) return AuthOutcome::cardError;
  switch (dnie->code) {
    // Code 8 has no outcome, so recordFailure writes nothing for it.
    case 8: return std::nullopt;
    case 5:
    case 6: return AuthOutcome::wrongPin;
    case 7: return AuthOutcome::pinBlocked;
    default: return AuthOutcome::cardError;
  }
}

std::string MetricsOutbox::recordText(AuthOutcome outcome, std::chrono::system_clock::time_point at) {
  // duration_cast truncates toward zero, also before the epoch.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // Joined without JSON escaping, which holds as long as text returns plain words without quotes
  // or backslashes.
  std::string out = R"({"event":"browser_authentication","outcome":")";
  out += text(outcome);
  out += R"(","timestamp":)";
  out += std::to_string(static_cast<long long>(seconds));
  out += "}";
  return out;
}

std::string MetricsOutbox::newUUID() {
  {
    // The guard lives to the end of this block, so a replacement source runs under the lock and
    // must not call back into newUUID.
    auto source = uuid_source().lock();
    if (*source) return (*source)();
  }
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  // Keeps the low four bits and forces the high ones: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    ovek::hex::append_byte(out, b[i]);
  }
  return out;
}

void MetricsOutbox::setUUIDSourceForTesting(std::function<std::string()> source) {
  *uuid_source().lock() = std::move(source);
}

void MetricsOutbox::record(AuthOutcome outcome, std::chrono::system_clock::time_point at) const {
  ovek::UniqueFd dir(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return;
  struct stat marker {};
  // Any entry with this name counts, even a dangling link, since the link itself is examined.
  if (::fstatat(dir.get(), "enabled", &marker, AT_SYMLINK_NOFOLLOW) != 0) return;
  const auto count = count_records(dir.get());
  // With 199 records one more is written, with 200 none.
  if (!count || *count >= maxRecords) return;

  const std::string body = recordText(outcome, at);
  const std::string base = newUUID();
  if (base.empty()) return;
  const std::string tmp = base + ".tmp";
  const std::string json = base + ".json";

  // A fresh private file: never through a link, never over an existing file.
  ovek::UniqueFd file(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return;  // not ours to remove
  const bool written = write_all(file.get(), body);
  // Closed before the rename, and the result counts, because some file systems report a failed
  // write only at close.
  const bool closed = file.close();
  if (!written || !closed || !rename_no_replace(dir.get(), tmp, json)) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
  }
}

void MetricsOutbox::recordFailure(const ExtensionError& error) const {
  if (auto o = outcome(error)) record(*o, std::chrono::system_clock::now());
}

}  // namespace tarnveil_token
