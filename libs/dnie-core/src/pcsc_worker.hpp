#pragma once
// The worker thread that owns a PC/SC card handle.

#include <memory>

#include "channel.hpp"
#include "pcsc_api.hpp"

namespace dnie_core::pcsc_card::detail {

struct WorkerSetup {
  std::shared_ptr<PcscApi> api;
  Context context = 0;
  Handle card = 0;
  Protocols preferred = kT0;  // for reconnects
  Protocols active = kT0;     // for the protocol control information of transmits
};

// Serves requests one at a time until the request channel closes, then ends any
// transaction, resets the card when it can, disconnects and releases the context.
// Names the calling thread "dnie-pcsc". Never throws.
void run_worker(WorkerSetup setup, Receiver<Request> requests, Sender<Reply> replies) noexcept;

}  // namespace dnie_core::pcsc_card::detail
