/*
 * Stores card exchanges as text, plays them back in place of a card and records live ones.
 * Trace::parse() and Trace::to_text() convert between the text and a list of command and response
 * pairs, while check_sanitized() decides what may be written out. ReplayTransport answers commands
 * strictly in the stored order and aborts the process on a mismatch. Recording gathers exchanges
 * under a mutex in wiping storage until take() turns them into a checked Trace.
 */
#include "dnie_core/trace.hpp"

#include "ovek/hex.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>

#include "ovek/utf8.hpp"

namespace dnie_core::trace {

// ---- Exchange, TraceError

std::string debug_text(const Exchange& e) {
  // Gives lengths and no contents, so that printing an exchange does not reveal card data.
  return "Exchange(" + std::to_string(e.command.size()) + " bytes -> " +
         std::to_string(e.response.size()) + " bytes)";
}
std::ostream& operator<<(std::ostream& os, const Exchange& e) { return os << debug_text(e); }

// One index field serves two kinds of error: a one-based line number here, a zero-based exchange
// number in Unsanitized().
TraceError TraceError::Parse(std::size_t line, std::string reason) {
  return TraceError(Kind::Parse, line, std::move(reason));
}
TraceError TraceError::InvalidFlow() { return TraceError(Kind::InvalidFlow, 0, {}); }
TraceError TraceError::Unsanitized(std::size_t exchange, std::string reason) {
  return TraceError(Kind::Unsanitized, exchange, std::move(reason));
}

std::string TraceError::message() const {
  switch (kind_) {
    case Kind::Parse: return "line " + std::to_string(index_) + ": " + reason_;
    case Kind::InvalidFlow: return "invalid flow name: use lowercase letters, digits and '-'";
    case Kind::Unsanitized: return "exchange " + std::to_string(index_) + ": " + reason_;
  }
  // Reached only by a value outside the enumeration, as the switch returns for the three kinds.
  return {};
}

std::string debug_text(const TraceError& e) {
  switch (e.kind()) {
    case TraceError::Kind::Parse:
      return "Parse(" + std::to_string(e.line()) + ", \"" + e.reason() + "\")";
    case TraceError::Kind::InvalidFlow: return "InvalidFlow";
    case TraceError::Kind::Unsanitized:
      return "Unsanitized(" + std::to_string(e.exchange()) + ", \"" + e.reason() + "\")";
  }
  return {};
}
std::ostream& operator<<(std::ostream& os, const TraceError& e) { return os << debug_text(e); }

// ---- Text helpers

namespace {

// Used both for a second or late flow line and for a command that comes before the flow line.
constexpr const char* kFlowOnce = "flow must be set once, before the first exchange";
constexpr const char* kCommandWithoutResponse = "command without a response";

// Length in bytes of the white-space character that starts at `pos`, or 0 when none does.
// Line feeds never reach here: lines are split first.
std::size_t space_at(std::string_view s, std::size_t pos) {
  // The decoder moves `end` past the character, so the difference is its length: 1 for a plain
  // space, more for wider Unicode spaces. Bytes that do not decode count as no space.
  std::size_t end = pos;
  const auto cp = ovek::utf8::next_checked(s, end);
  return cp && ovek::utf8::is_white_space(*cp) ? end - pos : 0;
}

using ovek::utf8::trim;

std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  // npos means that the scan is between pieces; any other value is where the current piece began.
  std::size_t start = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t n = space_at(s, pos);
    if (n != 0) {
      // Tested so that a run of several spaces does not produce empty pieces.
      if (start != std::string_view::npos) pieces.push_back(s.substr(start, pos - start));
      start = std::string_view::npos;
      pos += n;
    } else {
      if (start == std::string_view::npos) start = pos;
      ++pos;
    }
  }
  // The last piece has no space after it to close it.
  if (start != std::string_view::npos) pieces.push_back(s.substr(start));
  return pieces;
}

// Lines split at line feeds; a text ending in a line feed has no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // Empty lines inside the text are kept, so that index + 1 stays the line number for error
  // messages: "a\n\nb\n" gives "a", "" and "b". The views point into `text`, which must outlive
  // them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

int hex_digit(char c) { return ovek::hex::digit_value(c); }

// The narrow character set also keeps line feeds and spaces out, so a name written by to_text()
// reads back unchanged.
bool valid_flow(std::string_view flow) {
  return !flow.empty() && std::all_of(flow.begin(), flow.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Basic permits two instructions, A4 and C0. Extended adds six more and is granted by
// check_sanitized() to traces of the reference chip.
enum class Allow { Basic, Extended };

// Gives the reason for refusal, or none when the exchange may be stored.
std::optional<const char*> check_exchange(const Exchange& e, Allow allow) {
  const Bytes& c = e.command;
  // Must come first: the tests below read the four header bytes.
  if (c.size() < 4) return "command shorter than 4 bytes";
  if (c[0] != 0x00) return "only plaintext commands (CLA 0x00) may be stored";
  const std::uint8_t ins = c[1];
  bool listed = ins == 0xA4 || ins == 0xC0;
  if (allow == Allow::Extended) {
    listed = listed || ins == 0xB0 || ins == 0x22 || ins == 0x84 || ins == 0x88 ||
             ins == 0x82 || ins == 0x2A;
  }
  if (!listed) return "instruction not in the sanitization allowlist";
  // The instruction alone does not decide for 2A, since signing uses it too. The 00 2A 9E 9A
  // command of signing::pso_compute_signature() is refused here.
  if (ins == 0x2A && !(c[2] == 0x00 && c[3] == 0xAE)) {
    return "only certificate verification (PSO 00 AE) may be stored";
  }
  if (e.response.size() < 2) return "response without a status word";
  return std::nullopt;
}

bool equal(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

// Ends the process instead of returning an Error, so a caller cannot take a replay mismatch for a
// fault of the card.
[[noreturn]] void replay_failed(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::string hex(ByteView bytes) { return ovek::hex::upper_spaced(bytes); }

TraceResult<Bytes> parse_hex(std::string_view text, std::size_t line) {
  const auto pieces = split_spaces(text);
  if (pieces.empty()) return std::unexpected(TraceError::Parse(line, "empty APDU"));
  Bytes bytes;
  bytes.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    // A piece of any length other than two gives -1 without being indexed, so "0" and "0A4" fail
    // like "G1" does.
    const int hi = piece.size() == 2 ? hex_digit(piece[0]) : -1;
    const int lo = piece.size() == 2 ? hex_digit(piece[1]) : -1;
    if (hi < 0 || lo < 0) {
      return std::unexpected(
          TraceError::Parse(line, "bytes must be two hex digits separated by spaces"));
    }
    // For "A4" the digits are 10 and 4, and 10 << 4 | 4 is 0xA4.
    bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return bytes;
}

// ---- Trace

TraceResult<Trace> Trace::parse(std::string_view text) {
  // Parsing checks the form alone. A trace with commands that may not be stored still parses;
  // check_sanitized() is the separate step that refuses it.
  const auto lines = split_lines(text);
  // Faults that show up only at the end of the text are reported at this line.
  const std::size_t last_line = std::max<std::size_t>(lines.size(), 1);

  std::size_t i = 0;
  while (i < lines.size() && trim(lines[i]).empty()) ++i;
  if (i == lines.size() || trim(lines[i]) != kHeader) {
    return std::unexpected(TraceError::Parse(i == lines.size() ? 1 : i + 1, "missing trace header"));
  }

  Trace trace;
  bool have_flow = false;
  // The command that has been read but not yet answered. '>' fills it and '<' empties it, so
  // commands and responses must alternate.
  std::optional<Bytes> waiting;
  // Starts by stepping past the header line.
  for (++i; i < lines.size(); ++i) {
    const std::size_t number = i + 1;
    const std::string_view line = trim(lines[i]);
    if (line.empty()) continue;

    if (line.starts_with("# flow:")) {
      if (have_flow || waiting || !trace.exchanges.empty()) {
        return std::unexpected(TraceError::Parse(number, kFlowOnce));
      }
      // The marker "# flow:" is seven characters long.
      const std::string_view name = trim(line.substr(7));
      if (!valid_flow(name)) return std::unexpected(TraceError::InvalidFlow());
      trace.flow = std::string(name);
      have_flow = true;
    } else if (line.front() == '<') {
      if (!waiting) return std::unexpected(TraceError::Parse(number, "response without a command"));
      auto response = parse_hex(line.substr(1), number);
      if (!response) return std::unexpected(response.error());
      // An empty response fails in parse_hex(), but one of a single byte is accepted here and
      // refused later by check_exchange().
      trace.exchanges.push_back({std::move(*waiting), std::move(*response)});
      // Moving the value out leaves the optional engaged; without the reset the next '>' would be
      // refused.
      waiting.reset();
    } else if (line.front() == '>') {
      if (!have_flow) return std::unexpected(TraceError::Parse(number, kFlowOnce));
      if (waiting) return std::unexpected(TraceError::Parse(number, kCommandWithoutResponse));
      auto command = parse_hex(line.substr(1), number);
      if (!command) return std::unexpected(command.error());
      waiting = std::move(*command);
    } else {
      // Other lines that begin with '#' end here too, so the format has no free comments.
      return std::unexpected(TraceError::Parse(number, "expected '# flow:', '>' or '<'"));
    }
  }

  if (waiting) return std::unexpected(TraceError::Parse(last_line, kCommandWithoutResponse));
  if (!have_flow) return std::unexpected(TraceError::Parse(last_line, "missing flow line"));
  return trace;
}

TraceResult<void> Trace::check_sanitized(const Trace& trace) {
  if (!valid_flow(trace.flow)) return std::unexpected(TraceError::InvalidFlow());
  if (trace.exchanges.empty()) {
    return std::unexpected(TraceError::Unsanitized(0, "trace has no exchanges"));
  }
  const Exchange& first = trace.exchanges.front();
  // Both the command and the response must match byte for byte; a different chip answering the
  // same command stays on the short list.
  const bool reference = equal(first.command, kGetChipInfo) &&
                         equal(first.response, kReferenceChipInfo);
  const Allow allow = reference ? Allow::Extended : Allow::Basic;
  // The matching first exchange is exempt from the allowlist, so checking starts after it. The
  // reported index still counts from the start of the trace.
  for (std::size_t i = reference ? 1 : 0; i < trace.exchanges.size(); ++i) {
    if (auto fault = check_exchange(trace.exchanges[i], allow)) {
      return std::unexpected(TraceError::Unsanitized(i, *fault));
    }
  }
  return {};
}

TraceResult<std::string> Trace::to_text(const Trace& trace) {
  // No text is built from a refused trace. The check also ensures that neither hex field is empty,
  // which parse() would not accept.
  if (auto ok = check_sanitized(trace); !ok) return std::unexpected(ok.error());
  std::string text;
  text.append(kHeader).push_back('\n');
  text.append("# flow: ").append(trace.flow).push_back('\n');
  for (const Exchange& e : trace.exchanges) {
    text.append("> ").append(hex(e.command)).push_back('\n');
    text.append("< ").append(hex(e.response)).push_back('\n');
  }
  return text;
}

// ---- ReplayTransport

ReplayTransport ReplayTransport::create(Trace trace) { return ReplayTransport(std::move(trace)); }

TraceResult<ReplayTransport> ReplayTransport::from_text(std::string_view text) {
  auto trace = Trace::parse(text);
  if (!trace) return std::unexpected(trace.error());
  // The sanitization check is not applied, so a trace outside the allowlist can be replayed.
  return ReplayTransport(std::move(*trace));
}

Result<Bytes> ReplayTransport::transmit(ByteView command) {
  // Tested before indexing; replay_failed() does not return.
  if (position_ >= trace_.exchanges.size()) {
    replay_failed("trace '" + trace_.flow + "' exhausted: unexpected command " + hex(command));
  }
  const Exchange& e = trace_.exchanges[position_];
  if (!equal(command, e.command)) {
    replay_failed("trace '" + trace_.flow + "' exchange " + std::to_string(position_) +
                  ": expected " + hex(e.command) + ", got " + hex(command));
  }
  // Moves on only after a match, so position_ is also the number of exchanges replayed so far.
  ++position_;
  return e.response;
}

void ReplayTransport::assert_finished() const {
  // Meant for the end of a replay: with three exchanges stored and two used, it aborts and reports
  // one unreplayed.
  if (position_ < trace_.exchanges.size()) {
    replay_failed("trace '" + trace_.flow + "' has " +
                  std::to_string(trace_.exchanges.size() - position_) + " unreplayed exchanges");
  }
}

// ---- Recording

void Recording::record(ByteView command, ByteView response) {
  // The copies are made before the lock is taken, which keeps the locked part down to one move.
  Secret s{SecretBytes(command.begin(), command.end()),
           SecretBytes(response.begin(), response.end())};
  std::lock_guard lock(mutex_);
  exchanges_.push_back(std::move(s));
}

std::size_t Recording::size() const {
  std::lock_guard lock(mutex_);
  return exchanges_.size();
}

void Recording::clear() {
  std::lock_guard lock(mutex_);
  exchanges_.clear();  // SecretBytes wipes on release
}

TraceResult<Trace> Recording::take(std::string flow) {
  std::vector<Secret> taken;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the recording at once, so exchanges recorded from now on belong to the next
    // take. The slower copying below runs without the lock.
    taken.swap(exchanges_);
  }
  Trace trace{std::move(flow), {}};
  trace.exchanges.reserve(taken.size());
  for (const Secret& s : taken) {
    trace.exchanges.push_back({Bytes(s.command.begin(), s.command.end()),
                               Bytes(s.response.begin(), s.response.end())});
  }
  // An invalid flow name is refused here as well. In either case the recording has already been
  // emptied and cannot be taken again.
  if (auto ok = Trace::check_sanitized(trace); !ok) {
    // The plain copies may hold what must never be kept; wipe them before release.
    for (Exchange& e : trace.exchanges) {
      wipe(std::span(e.command));
      wipe(std::span(e.response));
    }
    return std::unexpected(ok.error());
  }
  return trace;
}

TraceResult<std::string> Recording::take_text(std::string flow) {
  auto trace = take(std::move(flow));
  if (!trace) return std::unexpected(trace.error());
  return Trace::to_text(*trace);
}

}  // namespace dnie_core::trace
