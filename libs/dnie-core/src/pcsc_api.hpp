#pragma once
// The thin layer between the PC/SC code and pcsc-lite: one virtual per SCard* call,
// passing arguments through unchanged, so a recording fake can stand in for it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "dnie_core/pcsc_transport.hpp"

namespace dnie_core::pcsc_card::detail {

using Context = std::int64_t;  // SCARDCONTEXT
using Handle = std::int64_t;   // SCARDHANDLE

// The values of pcsc-lite's constants, so the fake and the real layer agree.
enum class Scope : std::uint32_t { User = 0x0000 };
enum class Share : std::uint32_t { Exclusive = 0x0001, Shared = 0x0002, Direct = 0x0003 };
enum class Disposition : std::uint32_t { Leave = 0x0000, Reset = 0x0001, Unpower = 0x0002 };
// Bit set of protocols; a single bit is an active protocol.
using Protocols = std::uint32_t;
inline constexpr Protocols kT0 = 0x0001;
inline constexpr Protocols kT1 = 0x0002;

inline constexpr std::uint32_t kStateUnaware = 0x0000;
inline constexpr std::uint32_t kStatePresent = 0x0020;
// IGNORE | UNAVAILABLE | EMPTY | PRESENT: a usable card shows PRESENT alone among these.
inline constexpr std::uint32_t kPresenceMask = 0x0039;

// The extended-APDU receive buffer: 4 + 3 + 65,536 + 3 + 2.
inline constexpr std::size_t kReceiveBufferSize = 65548;

struct ReaderState {
  Bytes name;                       // raw reader name, without the terminating NUL
  std::uint32_t current_state = kStateUnaware;
  std::uint32_t event_state = 0;    // filled in by get_status_change
  Bytes atr;                        // filled in by get_status_change
};

class PcscApi {
 public:
  virtual ~PcscApi() = default;
  virtual StatusCode establish_context(Scope scope, Context& context) = 0;
  virtual StatusCode release_context(Context context) = 0;
  // The reader names as pcsc-lite gives them: each NUL-terminated, then one more NUL.
  virtual StatusCode list_readers(Context context, Bytes& multi_string) = 0;
  virtual StatusCode get_status_change(Context context, std::uint32_t timeout_ms,
                                       std::vector<ReaderState>& states) = 0;
  // `reader` holds the raw name; c_str() is what reaches SCardConnect.
  virtual StatusCode connect(Context context, const std::string& reader, Share share,
                             Protocols preferred, Handle& card, Protocols& active) = 0;
  virtual StatusCode reconnect(Handle card, Share share, Protocols preferred,
                               Disposition initialization, Protocols& active) = 0;
  virtual StatusCode disconnect(Handle card, Disposition disposition) = 0;
  virtual StatusCode begin_transaction(Handle card) = 0;
  virtual StatusCode end_transaction(Handle card, Disposition disposition) = 0;
  // Sends with the protocol control information of `active`; `received` is the length.
  virtual StatusCode transmit(Handle card, Protocols active, ByteView command,
                              std::span<std::uint8_t> receive, std::size_t& received) = 0;
};

// Everything the PC/SC code takes from its surroundings.
struct Environment {
  std::shared_ptr<PcscApi> api;
  // The 250 ms pauses between retries.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Starts the worker thread; may throw std::system_error like std::thread.
  std::function<std::thread(std::function<void()>)> spawn;
};

// pcsc-lite, real pauses, real threads.
std::shared_ptr<PcscApi> pcsc_lite_api();
const std::shared_ptr<const Environment>& system_environment();
Environment make_environment(std::shared_ptr<PcscApi> api,
                             std::function<void(std::chrono::milliseconds)> sleep);

// Internal access to a card's fields for tests.
struct PcscCardAccess {
  static std::optional<session::Session>& session(PcscCard& c) { return c.state_.session; }
  static std::uint32_t& connections(PcscCard& c) { return c.state_.connections; }
  static std::uint32_t& channels(PcscCard& c) { return c.state_.channels; }
};

}  // namespace dnie_core::pcsc_card::detail
