#include "reader_watcher.hpp"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

namespace tokend_host {
namespace {

constexpr const char* kPnpReader = "\\\\?PnP?\\Notification";
constexpr DWORD kWaitSliceMs = 500;

struct Known {
  bool present = false;
  DWORD counter = 0;  // pcsc-lite counts insertions and removals in the high 16 bits
  DWORD last_state = SCARD_STATE_UNAWARE;
};

std::vector<std::string> list_readers(SCARDCONTEXT context, LONG& rc) {
  DWORD size = 0;
  rc = SCardListReaders(context, nullptr, nullptr, &size);
  if (rc == SCARD_E_NO_READERS_AVAILABLE) {
    rc = SCARD_S_SUCCESS;
    return {};
  }
  if (rc != SCARD_S_SUCCESS) return {};
  std::string buffer(size, '\0');
  rc = SCardListReaders(context, nullptr, buffer.data(), &size);
  if (rc == SCARD_E_NO_READERS_AVAILABLE) {
    rc = SCARD_S_SUCCESS;
    return {};
  }
  if (rc != SCARD_S_SUCCESS) return {};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < buffer.size() && buffer[i] != '\0';) {
    std::string name(buffer.c_str() + i);
    i += name.size() + 1;
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

void ReaderWatcher::start(std::chrono::milliseconds first_pass) {
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, first_pass, [&] { return first_pass_done_; });
}

void ReaderWatcher::stop() {
  stopping_ = true;
  {
    std::lock_guard lock(mutex_);
    if (have_context_) SCardCancel(static_cast<SCARDCONTEXT>(context_));
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void ReaderWatcher::run() {
  const bool debug = std::getenv("TOKEND_DEBUG_READERS") != nullptr;
  std::map<std::string, Known> known;
  DWORD pnp_state = SCARD_STATE_UNAWARE;
  std::optional<std::vector<std::string>> listed;
  auto report_readers = [&](const std::vector<std::string>& readers) {
    if (listed == readers) return;
    listed = readers;
    if (events_.readers_changed) events_.readers_changed(readers);
  };
  auto report_first_pass = [&] {
    std::lock_guard lock(mutex_);
    if (!first_pass_done_) {
      first_pass_done_ = true;
      changed_.notify_all();
    }
  };
  auto forget_all = [&] {
    for (auto& [reader, k] : known) {
      if (k.present && events_.card_removed) events_.card_removed(reader);
    }
    known.clear();
    pnp_state = SCARD_STATE_UNAWARE;
    report_readers({});
  };

  while (!stopping_) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
      // No service yet: no readers to report; try again shortly.
      report_first_pass();
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(500), [&] { return stopping_.load(); });
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      context_ = static_cast<std::intptr_t>(context);
      have_context_ = true;
    }
    if (stopping_) {
      // stop() may have looked before the context existed.
      std::lock_guard lock(mutex_);
      have_context_ = false;
      SCardReleaseContext(context);
      break;
    }

    bool healthy = true;
    while (healthy && !stopping_) {
      LONG rc = SCARD_S_SUCCESS;
      const std::vector<std::string> readers = list_readers(context, rc);
      if (rc != SCARD_S_SUCCESS) break;
      report_readers(readers);
      // Readers that left take their cards along.
      for (auto it = known.begin(); it != known.end();) {
        bool still = false;
        for (const auto& r : readers) still = still || r == it->first;
        if (!still) {
          if (it->second.present && events_.card_removed) events_.card_removed(it->first);
          it = known.erase(it);
        } else {
          ++it;
        }
      }
      std::vector<SCARD_READERSTATE> states(readers.size() + 1);
      for (std::size_t i = 0; i < readers.size(); ++i) {
        states[i].szReader = readers[i].c_str();
        states[i].dwCurrentState = known[readers[i]].last_state;
      }
      states.back().szReader = kPnpReader;
      states.back().dwCurrentState = pnp_state;

      // With no reader at all, pcsc-lite holds even an unaware query of the PnP reader until
      // one arrives: the first pass is complete already.
      if (readers.empty()) report_first_pass();
      // In slices: a cancel that stop() sends before this call starts is lost, so the
      // watcher looks at stopping_ between slices instead of waiting forever.
      for (;;) {
        rc = SCardGetStatusChange(context, kWaitSliceMs, states.data(), static_cast<DWORD>(states.size()));
        if (rc == SCARD_E_TIMEOUT && !stopping_) continue;
        break;
      }
      if (rc != SCARD_S_SUCCESS) {
        healthy = false;  // cancelled, or the service went away
        break;
      }
      for (std::size_t i = 0; i < readers.size(); ++i) {
        const DWORD event = states[i].dwEventState;
        Known& k = known[readers[i]];
        k.last_state = event & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        if (event & (SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE)) continue;
        const bool present = (event & SCARD_STATE_PRESENT) && !(event & SCARD_STATE_MUTE);
        const DWORD counter = event >> 16;
        if (debug) {
          std::fprintf(stderr, "tarnveil-tokend: %s state %#lx (was present %d, counter %lu)\n", readers[i].c_str(),
                       static_cast<unsigned long>(event), k.present ? 1 : 0, static_cast<unsigned long>(k.counter));
        }
        if (k.present && (!present || counter != k.counter)) {
          k.present = false;
          if (events_.card_removed) events_.card_removed(readers[i]);
        }
        if (present && !k.present) {
          k.present = true;
          k.counter = counter;
          std::vector<std::uint8_t> atr(states[i].rgbAtr, states[i].rgbAtr + std::min<DWORD>(states[i].cbAtr, MAX_ATR_SIZE));
          if (events_.card_inserted) events_.card_inserted(readers[i], atr);
        }
      }
      // A change of the reader list needs nothing more: the next round lists them again.
      pnp_state = states.back().dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
      report_first_pass();
    }

    {
      std::lock_guard lock(mutex_);
      have_context_ = false;
    }
    SCardReleaseContext(context);
    if (!stopping_) {
      // The service stopped or restarted: its readers and cards are gone with it.
      forget_all();
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(500), [&] { return stopping_.load(); });
    }
  }
  forget_all();
}

}  // namespace tokend_host
