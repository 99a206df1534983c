/*
 * Runs the thread that owns the card handle: it takes a request, carries it out with a PC/SC call
 * and sends the reply, until either channel end closes or something throws. Then the receive
 * buffer is wiped, both ends close, and the card is reset where possible and released. Whether a
 * transaction is held decides how resets and the shutdown are done.
 */
#include "pcsc_worker.hpp"

#include <pthread.h>

#include <type_traits>
#include <vector>

#include "dnie_core/secret.hpp"

namespace dnie_core::pcsc_card::detail {

namespace {

class Worker {
 public:
  explicit Worker(WorkerSetup s) : s_(std::move(s)) {}

  // The buffer is shared by all requests, so an answer must be copied out before the next one. The
  // last branch serves Request::End.
  Reply serve(Request& request, std::span<std::uint8_t> buffer) {
    return std::visit(
        [&](auto& r) -> Reply {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, Request::Transmit>) {
            return transmit(r.command, buffer);
          } else if constexpr (std::is_same_v<R, Request::Reset>) {
            return in_transaction_ ? reset_in_transaction() : reset_idle();
          } else if constexpr (std::is_same_v<R, Request::Begin>) {
            return begin();
          } else {
            return end();
          }
        },
        request.value);
  }

  // Resets the card only under a transaction, so that another program's work is not disturbed.
  // With none held it tries to take one, and if that fails it disconnects without a reset.
  void shutdown() noexcept {
    try {
      PcscApi& api = *s_.api;
      if (in_transaction_) {
        if (api.end_transaction(s_.card, Disposition::Reset) != 0) {
          // The reset failed, so at least try to give up the transaction before disconnecting.
          api.end_transaction(s_.card, Disposition::Leave);
        }
        disconnect(Disposition::Leave);
      } else if (api.begin_transaction(s_.card) == 0) {
        if (api.end_transaction(s_.card, Disposition::Reset) == 0) {
          disconnect(Disposition::Leave);
        } else {
          api.end_transaction(s_.card, Disposition::Leave);
          // Ending with a reset did not work, so the disconnect is asked to do it.
          disconnect(Disposition::Reset);
        }
      } else {
        disconnect(Disposition::Leave);
      }
    } catch (...) {
      // Nothing to tell: the dropping thread never learns of worker failures.
    }
    // A separate try, so the context is released even if a card call above threw.
    try {
      s_.api->release_context(s_.context);
    } catch (...) {
    }
  }

 private:
  static Reply outcome(StatusCode rv) {
    if (rv != 0) return std::unexpected(rv);
    return Bytes{};
  }

  Reply transmit(Bytes& command, std::span<std::uint8_t> buffer) {
    std::size_t received = 0;
    StatusCode rv = s_.api->transmit(s_.card, s_.active, command, buffer, received);
    // Commands may carry a PIN; do not leave a copy behind.
    wipe(std::span<std::uint8_t>(command));
    if (rv != 0) return std::unexpected(rv);
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received));
  }

  // Borrows a transaction for the reset. The reconnect's status is what counts; that of the end is
  // ignored. The reconnect also refreshes s_.active, which later transmits use.
  Reply reset_idle() {
    PcscApi& api = *s_.api;
    if (StatusCode rv = api.begin_transaction(s_.card); rv != 0) return std::unexpected(rv);
    StatusCode rv =
        api.reconnect(s_.card, Share::Shared, s_.preferred, Disposition::Reset, s_.active);
    api.end_transaction(s_.card, Disposition::Leave);
    return outcome(rv);
  }

  // The transaction stays held across the reset, so in_transaction_ is left alone.
  Reply reset_in_transaction() {
    return outcome(
        s_.api->reconnect(s_.card, Share::Shared, s_.preferred, Disposition::Reset, s_.active));
  }

  Reply begin() {
    if (in_transaction_) return Bytes{};
    if (StatusCode rv = s_.api->begin_transaction(s_.card); rv != 0) return std::unexpected(rv);
    in_transaction_ = true;
    return Bytes{};
  }

  // The flag is cleared even if ending fails. A failure is tried once more, but the first status
  // is reported.
  Reply end() {
    if (!in_transaction_) return Bytes{};
    in_transaction_ = false;
    StatusCode rv = s_.api->end_transaction(s_.card, Disposition::Leave);
    if (rv != 0) s_.api->end_transaction(s_.card, Disposition::Leave);
    return outcome(rv);
  }

  // If the first disconnect fails, the second asks for a reset whatever was wanted before.
  void disconnect(Disposition d) {
    if (s_.api->disconnect(s_.card, d) != 0) s_.api->disconnect(s_.card, Disposition::Reset);
  }

  WorkerSetup s_;
  bool in_transaction_ = false;
};

}  // namespace

void run_worker(WorkerSetup setup, Receiver<Request> requests, Sender<Reply> replies) noexcept {
  pthread_setname_np(pthread_self(), "dnie-pcsc");
  // Lives outside the block below, so the shutdown runs after the channel ends have closed and
  // keeps no caller waiting for a reply.
  Worker worker(std::move(setup));
  {
    // Both channel ends close when this block is left, also after a failure, so a
    // waiting caller learns at once that the worker is gone.
    Receiver<Request> in = std::move(requests);
    Sender<Reply> out = std::move(replies);
    std::vector<std::uint8_t> buffer;
    try {
      buffer.assign(kReceiveBufferSize, 0);
      while (auto request = in.recv()) {
        // A failed send means that nobody is left to take replies.
        if (!out.send(worker.serve(*request, buffer))) break;
      }
    } catch (...) {
      // A failed allocation or a throwing PC/SC layer ends the service; the card
      // is still shut down below.
    }
    wipe(std::span<std::uint8_t>(buffer));
  }
  worker.shutdown();
}

}  // namespace dnie_core::pcsc_card::detail
