/*
 * Connects to a card reader through PC/SC and hands the card handle to a worker thread, which from
 * then on makes the card calls. Each operation becomes a request sent over a channel, and the
 * caller blocks until the matching reply arrives. The open step retries passing faults and starts
 * the worker; the connect variants then reset the card, one of them inside a transaction. Status
 * codes become errors according to the step that failed. Requests and replies are paired only by
 * order and no lock is taken, so one transport must not be used from two threads at once.
 */
#include <algorithm>
#include <cstdio>
#include <ostream>
#include <system_error>
#include <thread>

#include "dnie_core/pcsc_transport.hpp"
#include "pcsc_api.hpp"
#include "pcsc_worker.hpp"

namespace dnie_core::pcsc_card {

using namespace std::chrono_literals;

namespace {
// The last attempt is not followed by a pause, so one round of retries sleeps at most 5 x 250 ms =
// 1.25 s.
constexpr int kAttempts = 6;
constexpr auto kPause = 250ms;

// Only a view: the string must outlive its use.
ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
}  // namespace

// Decides for both retry loops whether trying again is worthwhile; any other code ends the loop at
// once.
bool is_transient(StatusCode c) noexcept {
  return c == code::kUnresponsiveCard || c == code::kUnpoweredCard || c == code::kResetCard ||
         c == code::kSharingViolation;
}

// Transient codes arrive here only once the attempts are used up. A sharing violation that lasts
// that long falls to the default and reads as NoReader.
Error connect_error(StatusCode c) noexcept {
  switch (c) {
    case code::kNoSmartcard:
    case code::kRemovedCard: return Error::NoCard;
    case code::kUnresponsiveCard:
    case code::kUnpoweredCard:
    case code::kUnsupportedCard: return Error::UnsupportedCard;
    default: return Error::NoReader;
  }
}

// Serves transmits as well as transactions. The kInvalidHandle that call returns for a dead worker
// falls to the default, ChannelLost.
Error transaction_error(StatusCode c) noexcept {
  switch (c) {
    case code::kUnknownReader:
    case code::kReaderUnavailable:
    case code::kNoService:
    case code::kServiceStopped: return Error::NoReader;
    case code::kNoSmartcard:
    case code::kRemovedCard: return Error::NoCard;
    default: return Error::ChannelLost;
  }
}

// Unlike in transaction_error, an unlisted code, including the kInvalidHandle of a dead worker,
// becomes NoReader, since no usable connection exists yet.
Error reset_error(StatusCode c) noexcept {
  switch (c) {
    case code::kNoSmartcard:
    case code::kRemovedCard: return Error::NoCard;
    case code::kUnsupportedCard:
    case code::kUnresponsiveCard:
    case code::kUnpoweredCard: return Error::UnsupportedCard;
    default: return Error::NoReader;
  }
}

// The code is padded to eight hex digits, so 0x1F prints as 0x0000001F; "none" marks failures that
// carry no PC/SC code.
std::string debug_text(const ConnectFailure& f) {
  std::string out = "ConnectFailure { error: " + debug_text(f.error) + ", code: ";
  if (f.code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(*f.code));
    out += hex;
  } else {
    out += "none";
  }
  return out + " }";
}
std::ostream& operator<<(std::ostream& os, const ConnectFailure& f) { return os << debug_text(f); }

// The caller's side of the worker. The channel ends are optional so that the destructor can close
// one before the join, and in_transaction mirrors the flag the worker keeps for itself.
struct PcscTransport::Impl {
  std::shared_ptr<const detail::Environment> env;
  std::optional<detail::Sender<Request>> requests;
  std::optional<detail::Receiver<Reply>> replies;
  std::thread worker;
  bool in_transaction = false;

  ~Impl() {
    // Closing the request channel is the worker's signal to shut the card down.
    requests.reset();
    // Joining with the request channel still open would hang, as the worker would go on waiting
    // for a request. The thread is not joinable when its start failed in open.
    if (worker.joinable()) worker.join();
  }
};

PcscTransport::PcscTransport(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
PcscTransport::PcscTransport(PcscTransport&&) noexcept = default;
PcscTransport& PcscTransport::operator=(PcscTransport&&) noexcept = default;
PcscTransport::~PcscTransport() = default;

// Until the worker runs, this function owns the context and handle and must release them on each
// failure; afterwards the worker does so.
std::expected<PcscTransport, ConnectFailure> PcscTransport::open(
    std::shared_ptr<const detail::Environment> env, ByteView reader) {
  using namespace detail;
  // PC/SC takes zero-terminated reader names, so an embedded zero would cut the name short.
  if (std::ranges::find(reader, std::uint8_t{0}) != reader.end()) {
    return std::unexpected(ConnectFailure{Error::NoReader, std::nullopt});
  }
  const std::string name(reader.begin(), reader.end());
  PcscApi& api = *env->api;

  Context context = 0;
  if (api.establish_context(Scope::User, context) != 0) {
    return std::unexpected(ConnectFailure{Error::NoReader, std::nullopt});
  }

  Handle card = 0;
  Protocols active = 0;
  Protocols preferred = kT0;
  // Captures by reference, so the second round sees the widened protocol set. Returns the status
  // of the last attempt, 0 on success.
  auto retry_transient = [&] {
    StatusCode rv = 0;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      rv = api.connect(context, name, Share::Shared, preferred, card, active);
      if (rv == 0 || !is_transient(rv) || attempt == kAttempts) break;
      env->sleep(kPause);
    }
    return rv;
  };
  StatusCode rv = retry_transient();
  // T=0 alone is offered first. Only a protocol mismatch or an unsupported card leads to a second
  // round, with attempts of its own, that also allows T=1. The choice is kept for the worker's
  // reconnects.
  if (rv == code::kProtoMismatch || rv == code::kUnsupportedCard) {
    preferred = kT0 | kT1;
    rv = retry_transient();
  }
  if (rv != 0) {
    api.release_context(context);
    return std::unexpected(ConnectFailure{connect_error(rv), rv});
  }

  auto [request_tx, request_rx] = make_channel<Request>();
  auto [reply_tx, reply_rx] = make_channel<Reply>();
  struct Handoff {
    WorkerSetup setup;
    Receiver<Request> requests;
    Sender<Reply> replies;
  };
  // Held by shared pointer so that the lambda can be copied whatever it carries. The worker moves
  // the contents out, so the lambda may run only once.
  auto handoff = std::make_shared<Handoff>(
      Handoff{WorkerSetup{env->api, context, card, preferred, active}, std::move(request_rx),
              std::move(reply_tx)});

  auto impl = std::make_unique<Impl>();
  impl->env = env;
  try {
    impl->worker = env->spawn([handoff] {
      run_worker(std::move(handoff->setup), std::move(handoff->requests),
                 std::move(handoff->replies));
    });
  } catch (...) {
    // No worker: give the handle back the way a dropped handle goes (reset), then the context.
    api.disconnect(card, Disposition::Reset);
    api.release_context(context);
    return std::unexpected(ConnectFailure{Error::NoReader, std::nullopt});
  }
  // Filled in after the worker has started; call treats a missing request end as a dead transport.
  impl->requests.emplace(std::move(request_tx));
  impl->replies.emplace(std::move(reply_rx));
  return PcscTransport(std::move(impl));
}

std::expected<PcscTransport, ConnectFailure> PcscTransport::connect(
    std::shared_ptr<const detail::Environment> env, ByteView reader) {
  auto transport = open(std::move(env), reader);
  if (!transport) return transport;
  if (auto reset = transport->reset_with_retries(); !reset) {
    return std::unexpected(reset.error());  // the transport's drop tries the reset once more
  }
  return transport;
}

// The transaction is begun before the reset, so no other program can use the card between the
// reset and the caller's first command.
std::expected<PcscTransport, ConnectFailure> PcscTransport::connect_in_transaction(
    std::shared_ptr<const detail::Environment> env, ByteView reader) {
  auto transport = open(std::move(env), reader);
  if (!transport) return transport;
  // Sent through call rather than begin_transaction to keep the PC/SC code for the ConnectFailure.
  // The flag must therefore be set by hand below.
  if (Reply begun = transport->call({Request::Begin{}}); !begun) {
    return std::unexpected(
        ConnectFailure{transaction_error(begun.error()), begun.error()});
  }
  transport->impl_->in_transaction = true;
  if (auto reset = transport->reset_with_retries(); !reset) {
    return std::unexpected(reset.error());
  }
  return transport;
}

std::expected<PcscTransport, ConnectFailure> PcscTransport::open(ByteView reader) {
  return open(detail::system_environment(), reader);
}
std::expected<PcscTransport, ConnectFailure> PcscTransport::open(std::string_view reader) {
  return open(detail::system_environment(), as_bytes(reader));
}
std::expected<PcscTransport, ConnectFailure> PcscTransport::connect(ByteView reader) {
  return connect(detail::system_environment(), reader);
}
std::expected<PcscTransport, ConnectFailure> PcscTransport::connect(std::string_view reader) {
  return connect(detail::system_environment(), as_bytes(reader));
}
std::expected<PcscTransport, ConnectFailure> PcscTransport::connect_in_transaction(
    ByteView reader) {
  return connect_in_transaction(detail::system_environment(), reader);
}
std::expected<PcscTransport, ConnectFailure> PcscTransport::connect_in_transaction(
    std::string_view reader) {
  return connect_in_transaction(detail::system_environment(), as_bytes(reader));
}

// One request, one reply. A moved-from transport, a closed channel and a worker that stopped
// before answering all yield kInvalidHandle, so callers treat them like a PC/SC status.
Reply PcscTransport::call(Request request) {
  if (!impl_ || !impl_->requests) return std::unexpected(code::kInvalidHandle);
  if (!impl_->requests->send(std::move(request))) return std::unexpected(code::kInvalidHandle);
  std::optional<Reply> reply = impl_->replies->recv();
  if (!reply) return std::unexpected(code::kInvalidHandle);
  return std::move(*reply);
}

// Transactions do not nest: a second begin succeeds without asking the worker, and a single end
// closes it.
Result<void> PcscTransport::begin_transaction() {
  if (in_transaction()) return {};
  Reply r = call({Request::Begin{}});
  if (!r) return std::unexpected(transaction_error(r.error()));
  impl_->in_transaction = true;
  return {};
}

void PcscTransport::end_transaction() {
  if (!in_transaction()) return;
  // Cleared before the request and whatever its outcome, so a failed end is not repeated from
  // here.
  impl_->in_transaction = false;
  (void)call({Request::End{}});
}

// Safe to leave env unchecked: without an Impl, call gives kInvalidHandle, which is not transient,
// and the loop ends before the sleep.
std::expected<void, ConnectFailure> PcscTransport::reset_with_retries() {
  StatusCode rv = 0;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    Reply r = call({Request::Reset{}});
    if (r) return {};
    rv = r.error();
    if (!is_transient(rv) || attempt == kAttempts) break;
    impl_->env->sleep(kPause);
  }
  return std::unexpected(ConnectFailure{reset_error(rv), rv});
}

// The command is copied because the request must own its bytes; the worker wipes that copy after
// sending it.
Result<Bytes> PcscTransport::transmit(ByteView command) {
  Reply r = call({Request::Transmit{Bytes(command.begin(), command.end())}});
  if (!r) return std::unexpected(transaction_error(r.error()));
  return std::move(*r);
}

bool PcscTransport::in_transaction() const noexcept { return impl_ && impl_->in_transaction; }

}  // namespace dnie_core::pcsc_card
