/*
 * Keeps the process-wide terminal key tables and the system random source. The tables come from
 * the settings file on first use or from set_tables(), and both ways pass through check_tables()
 * before install() publishes them. One mutex guards the shared state, and readers get a shared
 * pointer to an immutable table, so a later replacement does not disturb a table already handed
 * out.
 */
#include "dnie_core/terminal.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

#include "fatal.hpp"
#include "settings.hpp"

namespace dnie_core::terminal {

namespace {

// 65537, big-endian; rsa_key() uses it for each record, since the settings hold no public
// exponent.
constexpr std::array<std::uint8_t, 3> kPublicExponent{0x01, 0x00, 0x01};
constexpr std::size_t kRecordsPerTable = 2;

// True for empty text as well; check_field() rules that out by its length test.
bool is_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::expected<void, std::string> check_field(std::string_view name, std::string_view text,
                                             std::size_t bytes) {
  // Two digits stand for one byte, so a 128-byte modulus must be exactly 256 characters. The
  // reason names the field but does not repeat its text, which may be a private exponent.
  if (text.size() != 2 * bytes || !is_hex(text)) {
    return std::unexpected(std::string(name) + " must be " + std::to_string(bytes) +
                           " bytes of hex");
  }
  return {};
}

// Both pointers start at empty tables, so readers get a valid pointer even when nothing could be
// loaded.
struct Process {
  std::mutex mutex;
  bool loaded = false;
  std::shared_ptr<const TerminalTable> user = std::make_shared<const TerminalTable>();
  std::shared_ptr<const TerminalTable> pin = std::make_shared<const TerminalTable>();
};

Process& process() {
  static Process p;
  return p;
}

// The caller must hold the mutex. New tables are allocated and the pointers swapped; the old
// tables live on until their last holder lets go.
void install(Process& p, TerminalTables tables) {
  p.user = std::make_shared<const TerminalTable>(std::move(tables.user));
  p.pin = std::make_shared<const TerminalTable>(std::move(tables.pin));
  p.loaded = true;
}

// Under the lock: the file's tables on first use, unless tables were set in code.
void ensure_loaded(Process& p) {
  if (p.loaded) return;
  // Set before the read, so a file that fails to load is not tried again on later calls. The
  // tables then stay empty until set_tables() is called, and settings::problems() can tell the
  // reason.
  p.loaded = true;
  if (auto tables = load_tables(settings::path())) install(p, std::move(*tables));
}

using settings::SecretValue;

std::expected<Terminal, std::string> record_from(const SecretValue& value) {
  if (value.kind != SecretValue::Kind::Object) {
    return std::unexpected("a terminal record must be an object");
  }
  Terminal t;
  // A field of the wrong kind, such as a number, counts as missing. The output type is left open
  // so that fields kept in different string types can share this code.
  auto text = [&](const char* key, auto& out) -> std::expected<void, std::string> {
    const SecretValue* field = value.find(key);
    if (field == nullptr || field->kind != SecretValue::Kind::String) {
      return std::unexpected(std::string(key) + " is missing");
    }
    out.assign(field->text.begin(), field->text.end());
    return {};
  };
  // The seven calls run in this order before the loop starts, and the first failure in the list is
  // the one reported.
  for (auto r : {text("root_modulus", t.root_modulus), text("ca_certificate", t.ca_certificate),
                 text("ca_chr", t.ca_chr), text("ifd_certificate", t.ifd_certificate),
                 text("ifd_chr", t.ifd_chr), text("ifd_modulus", t.ifd_modulus),
                 text("ifd_private_exponent", t.ifd_private_exponent)}) {
    if (!r) return std::unexpected(r.error());
  }
  if (auto ok = check_record(t); !ok) return std::unexpected(ok.error());
  return t;
}

std::expected<TerminalTable, std::string> table_from(const SecretValue& terminals, const char* key) {
  const SecretValue* list = terminals.find(key);
  if (list == nullptr || list->kind != SecretValue::Kind::Array) {
    return std::unexpected(std::string("terminals.") + key + " must be a list");
  }
  // Checked before the records are read, so a list of the wrong length is reported by its count
  // and not by a fault inside a record.
  if (list->items.size() != kRecordsPerTable) {
    return std::unexpected(std::string("terminals.") + key + " holds " + std::to_string(list->items.size()) +
                           " records; each terminal table must hold exactly two records");
  }
  TerminalTable table;
  for (std::size_t i = 0; i < list->items.size(); ++i) {
    auto record = record_from(list->items[i]);
    if (!record) {
      // The index is zero-based. With the prefix from load_tables() a full reason ends like
      // "terminals.user[1]: ca_chr is missing".
      return std::unexpected(std::string("terminals.") + key + "[" + std::to_string(i) + "]: " + record.error());
    }
    table.push_back(std::move(*record));
  }
  return table;
}

}  // namespace

crypto::RsaPrivateKey Terminal::rsa_key(const Terminal& record) {
  // Both decoded numbers sit in wiping storage, as the private exponent must not linger in freed
  // memory. Lengths and digits are not tested here; check_record() does that.
  const SecretBytes n = crypto::unhex(record.ifd_modulus);
  const SecretBytes d = crypto::unhex(record.ifd_private_exponent);
  return crypto::RsaPrivateKey::from_be(n, kPublicExponent, d);
}

std::expected<void, std::string> check_record(const Terminal& t) {
  const std::string_view exponent(t.ifd_private_exponent.data(), t.ifd_private_exponent.size());
  for (auto r : {check_field("root_modulus", t.root_modulus, 128),
                 check_field("ca_certificate", t.ca_certificate, 210),
                 check_field("ca_chr", t.ca_chr, 8),
                 check_field("ifd_certificate", t.ifd_certificate, 209),
                 check_field("ifd_chr", t.ifd_chr, 12), check_field("ifd_modulus", t.ifd_modulus, 128),
                 check_field("ifd_private_exponent", exponent, 128)}) {
    if (!r) return r;
  }
  return {};
}

std::expected<void, std::string> check_tables(const TerminalTables& tables) {
  // Sizes come first: the comparison below indexes both tables up to kRecordsPerTable and relies
  // on them.
  for (const auto* table : {&tables.user, &tables.pin}) {
    if (table->size() != kRecordsPerTable) {
      return std::unexpected("each terminal table must hold exactly two records");
    }
    for (const auto& record : *table) {
      if (auto ok = check_record(record); !ok) return ok;
    }
  }
  for (std::size_t i = 0; i < kRecordsPerTable; ++i) {
    const Terminal& u = tables.user[i];
    const Terminal& p = tables.pin[i];
    // Letter case is ignored because the fields are hex text: "3f" and "3F" are the same byte.
    auto same = [](std::string_view a, std::string_view b) {
      return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
             });
    };
    // Records are paired by index. The ifd fields are left out of the comparison, so the two
    // tables may hold different terminal certificates and keys under the same CA.
    if (!same(u.root_modulus, p.root_modulus) || !same(u.ca_certificate, p.ca_certificate) ||
        !same(u.ca_chr, p.ca_chr)) {
      return std::unexpected("record " + std::to_string(i) +
                             " of both tables must name the same root and terminal CA");
    }
  }
  return {};
}

std::expected<TerminalTables, std::string> load_tables(const std::filesystem::path& file) {
  // Read by the settings file's own reader: the JSON library never sees the exponents.
  auto terminals = settings::terminals(file);
  if (!terminals) return std::unexpected(terminals.error());
  // A missing member is not an error for settings::terminals(), but it is one here.
  if (!*terminals || (*terminals)->kind != SecretValue::Kind::Object) {
    return std::unexpected(file.string() + " has no \"terminals\" object");
  }
  // Each reason names the file and the member at fault.
  auto in_file = [&](const std::string& why) { return file.string() + ": " + why; };
  TerminalTables tables;
  auto user = table_from(**terminals, "user");
  if (!user) return std::unexpected(in_file(user.error()));
  auto pin = table_from(**terminals, "pin");
  if (!pin) return std::unexpected(in_file(pin.error()));
  tables.user = std::move(*user);
  tables.pin = std::move(*pin);
  if (auto ok = check_tables(tables); !ok) return std::unexpected(in_file("terminals: " + ok.error()));
  return tables;
}

std::expected<void, std::string> set_tables(TerminalTables tables) {
  // Checked before the lock is taken; tables that fail leave the current ones in place.
  if (auto ok = check_tables(tables); !ok) return ok;
  Process& p = process();
  std::lock_guard<std::mutex> lock(p.mutex);
  // This also marks the state as loaded, so the settings file is not read afterwards if it had not
  // been already.
  install(p, std::move(tables));
  return {};
}

std::shared_ptr<const TerminalTable> USER_TERMINALS() {
  Process& p = process();
  std::lock_guard<std::mutex> lock(p.mutex);
  // The file is read with the lock held, so threads that arrive during the first load wait for its
  // result.
  ensure_loaded(p);
  return p.user;
}

std::shared_ptr<const TerminalTable> PIN_TERMINALS() {
  Process& p = process();
  std::lock_guard<std::mutex> lock(p.mutex);
  ensure_loaded(p);
  return p.pin;
}

std::shared_ptr<const TerminalTable> table_for_kind(std::uint8_t kind) {
  // Kind 0 means the user table; any other value gives the PIN table.
  return kind == 0 ? USER_TERMINALS() : PIN_TERMINALS();
}

Result<void> OsRandom::fill(std::span<std::uint8_t> buffer) {
  constexpr std::size_t kMaxPerCall = 256;
  while (!buffer.empty()) {
    // getentropy() refuses more than 256 bytes per call, so a 600-byte buffer is filled in steps
    // of 256, 256 and 88.
    const std::size_t n = std::min(buffer.size(), kMaxPerCall);
    // Earlier steps may already have written their part, so on an error the buffer must not be
    // used as random data.
    if (::getentropy(buffer.data(), n) != 0) return std::unexpected(Error::ChannelLost);
    buffer = buffer.subspan(n);
  }
  return {};
}

RandomSource& os_random() {
  static OsRandom random;
  return random;
}

}  // namespace dnie_core::terminal
