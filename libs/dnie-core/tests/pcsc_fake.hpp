/*
 * Lets tests run the library's PC/SC code without a reader. A Rig holds the fake and the
 * Environment built around it, which a test hands to the code under test. The test first loads
 * readers, failure codes and replies; an overridden call then passes through record(), which logs
 * it and takes the next scripted code for that operation, with 0 as success. Afterwards the test
 * reads the logs back. A mutex guards the logs and queues, because calls may come from a thread
 * other than the test's.
 */
#pragma once
// A recording stand-in for pcsc-lite: every call is logged as one line of text,
// results are scripted per operation, and the retry pauses are recorded, not slept.

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "dnie_core/card.hpp"
#include "ovek/hex.hpp"
#include "pcsc_api.hpp"

namespace pcsc_fake {

using namespace dnie_core;
using namespace dnie_core::pcsc_card;
using namespace dnie_core::pcsc_card::detail;

// Keys of the failure queues. Every operation has its own queue, so a code scripted for Begin is
// not used up by a Connect that comes first.
enum class Op { Establish, Release, List, StatusChange, Connect, Reconnect, Disconnect, Begin, End,
                Transmit };

inline std::string hex(ByteView b) { return ovek::hex::upper_spaced(b); }

using Calls = std::vector<std::string>;

// Makes an owned copy, for names and replies that the fake keeps; bytes() at the end of the file
// gives a view instead.
inline Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The DNIe's answer to reset, as a reader reports it.
inline Bytes dnie_atr_bytes() {
  auto a = card::dnie_atr();
  return Bytes(a.begin(), a.end());
}

inline std::string protocols(Protocols p) {
  // The masks are compared whole, so the combined value is told apart from either protocol alone,
  // and anything else reads as none.
  if (p == (kT0 | kT1)) return "T0|T1";
  if (p == kT1) return "T1";
  if (p == kT0) return "T0";
  return "none";
}

inline std::string disposition(Disposition d) {
  switch (d) {
    case Disposition::Leave: return "leave";
    case Disposition::Reset: return "reset";
    case Disposition::Unpower: return "unpower";
  }
  return "?";
}

// What the fake reports for one reader. The state and the ATR are passed on as given, even when
// they contradict each other, so that judging them is left to the code under test.
struct Reader {
  Bytes name;
  std::uint32_t event_state = 0;
  Bytes atr;
};

class FakePcsc final : public PcscApi {
 public:
  // The next calls of `op` return these codes in turn; afterwards they succeed.
  void fail(Op op, std::vector<StatusCode> codes) {
    std::lock_guard<std::mutex> g(m_);
    // Codes are appended, so several calls of fail() add up. A 0 in the list lets one call
    // through: {0, x} makes the second call fail with x.
    for (auto c : codes) scripted_[op].push_back(c);
  }
  void set_readers(std::vector<Reader> readers) {
    std::lock_guard<std::mutex> g(m_);
    readers_ = std::move(readers);
  }
  // Replies of the next transmits; afterwards 90 00.
  void respond(std::vector<Bytes> replies) {
    std::lock_guard<std::mutex> g(m_);
    for (auto& r : replies) replies_.push_back(std::move(r));
  }
  void throw_on_transmit() {
    std::lock_guard<std::mutex> g(m_);
    throw_on_transmit_ = true;
  }

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> g(m_);
    return calls_;
  }
  // Calls made after the first `from` ones.
  std::vector<std::string> calls_since(std::size_t from) const {
    // calls() takes the lock and returns a copy, so the lock must not be held here; std::mutex
    // cannot be taken twice by one thread.
    auto all = calls();
    // A start past the end is cut to the size of the log and gives an empty list.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  std::size_t count() const { return calls().size(); }
  // Names of the threads that made the calls on a card handle.
  std::vector<std::string> handle_threads() const {
    std::lock_guard<std::mutex> g(m_);
    return handle_threads_;
  }

  StatusCode establish_context(Scope scope, Context& context) override {
    context = 0x1234;
    return record(Op::Establish, scope == Scope::User ? "establish(user)" : "establish(?)");
  }
  StatusCode release_context(Context context) override {
    return record(Op::Release, context == 0x1234 ? "release" : "release(?)");
  }
  StatusCode list_readers(Context, Bytes& multi) override {
    // record() locks the mutex itself, so it has to finish before this method takes the lock; the
    // other way round would deadlock.
    StatusCode rv = record(Op::List, "list_readers");
    std::lock_guard<std::mutex> g(m_);
    multi.clear();
    if (rv != 0) return rv;
    // Builds the multi-string that PC/SC returns: a zero after each name and one more at the end.
    // Names A and B give A 0 B 0 0, and no readers give a single 0.
    for (auto& r : readers_) {
      multi.insert(multi.end(), r.name.begin(), r.name.end());
      multi.push_back(0);
    }
    multi.push_back(0);
    return rv;
  }
  StatusCode get_status_change(Context, std::uint32_t timeout_ms,
                               std::vector<ReaderState>& states) override {
    std::string line = "status_change(" + std::to_string(timeout_ms) + " ms";
    for (auto& s : states) {
      line += "; " + std::string(s.name.begin(), s.name.end());
      // Shows up in the logged line, so a test that compares the line also checks the state the
      // caller sent.
      if (s.current_state != kStateUnaware) line += " (not unaware)";
    }
    StatusCode rv = record(Op::StatusChange, line + ")");
    if (rv != 0) return rv;
    std::lock_guard<std::mutex> g(m_);
    for (auto& s : states) {
      for (auto& r : readers_) {
        // Matched on the raw bytes of the name. A state whose name fits no reader keeps the values
        // the caller put in.
        if (r.name == s.name) {
          s.event_state = r.event_state;
          s.atr = r.atr;
        }
      }
    }
    return rv;
  }
  StatusCode connect(Context, const std::string& reader, Share share, Protocols preferred,
                     Handle& card, Protocols& active) override {
    std::string name(reader.c_str());  // what SCardConnect would see
    StatusCode rv = record(Op::Connect, "connect(" + name + ", " + share_text(share) + ", " +
                                            protocols(preferred) + ")");
    card = 0x5678;
    // T0 wins when both protocols are offered; T1 becomes active only when T0 is not among them.
    // The handle and the protocol are filled in even when the scripted code is a failure.
    active = (preferred & kT0) ? kT0 : kT1;
    std::lock_guard<std::mutex> g(m_);
    // Keeps the full name, including anything after a zero byte, where the logged line stops.
    connected_names_.push_back(Bytes(reader.begin(), reader.end()));
    return rv;
  }
  StatusCode reconnect(Handle card, Share share, Protocols preferred, Disposition init,
                       Protocols& active) override {
    note_thread(card);
    StatusCode rv = record(Op::Reconnect, "reconnect(" + share_text(share) + ", " +
                                              protocols(preferred) + ", " + disposition(init) + ")");
    // Zero means that no change was scripted, and the caller's protocol then stays as it was. A
    // failed reconnect leaves it alone as well.
    if (rv == 0) active = active_after_reconnect_ ? active_after_reconnect_ : active;
    return rv;
  }
  StatusCode disconnect(Handle card, Disposition d) override {
    note_thread(card);
    return record(Op::Disconnect, "disconnect(" + disposition(d) + ")");
  }
  StatusCode begin_transaction(Handle card) override {
    note_thread(card);
    return record(Op::Begin, "begin");
  }
  StatusCode end_transaction(Handle card, Disposition d) override {
    note_thread(card);
    return record(Op::End, "end(" + disposition(d) + ")");
  }
  StatusCode transmit(Handle card, Protocols active, ByteView command,
                      std::span<std::uint8_t> receive, std::size_t& received) override {
    note_thread(card);
    {
      // This lock ends with the block, before record() needs it. A throw happens before the
      // command is logged, so calls() does not show that transmit, although handle_threads() does.
      std::lock_guard<std::mutex> g(m_);
      if (throw_on_transmit_) throw std::runtime_error("fake transmit failure");
      buffer_sizes_.push_back(receive.size());
      // Looks at the buffer before a reply is written, so it tells whether the caller handed it
      // over cleared.
      buffer_zeroed_.push_back(std::all_of(receive.begin(), receive.end(),
                                           [](std::uint8_t b) { return b == 0; }));
    }
    StatusCode rv = record(Op::Transmit, "transmit(" + protocols(active) + ": " + hex(command) + ")");
    received = 0;
    // A failed transmit leaves the reply queue untouched, so the first scripted reply goes to the
    // next transmit that succeeds.
    if (rv != 0) return rv;
    std::lock_guard<std::mutex> g(m_);
    Bytes reply = {0x90, 0x00};
    if (!replies_.empty()) {
      reply = std::move(replies_.front());
      replies_.pop_front();
    }
    std::copy(reply.begin(), reply.end(), receive.begin());
    received = reply.size();
    return rv;
  }

  std::vector<Bytes> connected_names() const {
    std::lock_guard<std::mutex> g(m_);
    return connected_names_;
  }
  std::vector<std::size_t> buffer_sizes() const {
    std::lock_guard<std::mutex> g(m_);
    return buffer_sizes_;
  }
  std::vector<bool> buffer_zeroed() const {
    std::lock_guard<std::mutex> g(m_);
    return buffer_zeroed_;
  }
  void set_active_after_reconnect(Protocols p) { active_after_reconnect_ = p; }

 private:
  static std::string share_text(Share s) {
    return s == Share::Shared ? "shared" : s == Share::Exclusive ? "exclusive" : "direct";
  }
  void note_thread(Handle card) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> g(m_);
    // Handles are checked here as well: a call with any handle other than the one connect() gives
    // out leaves this text in place of the thread's name.
    handle_threads_.push_back(card == 0x5678 ? name : "wrong handle");
  }
  StatusCode record(Op op, std::string line) {
    std::lock_guard<std::mutex> g(m_);
    // Logged before the result is chosen, so failed calls appear in the log too.
    calls_.push_back(std::move(line));
    auto& q = scripted_[op];
    if (q.empty()) return 0;
    StatusCode c = q.front();
    q.pop_front();
    return c;
  }

  // Mutable because the const getters lock it as well.
  mutable std::mutex m_;
  std::vector<std::string> calls_;
  std::vector<std::string> handle_threads_;
  std::map<Op, std::deque<StatusCode>> scripted_;
  std::vector<Reader> readers_;
  std::deque<Bytes> replies_;
  std::vector<Bytes> connected_names_;
  std::vector<std::size_t> buffer_sizes_;
  std::vector<bool> buffer_zeroed_;
  bool throw_on_transmit_ = false;
  Protocols active_after_reconnect_ = 0;
};

// A fake with its environment; pauses are recorded.
struct Rig {
  std::shared_ptr<FakePcsc> fake = std::make_shared<FakePcsc>();
  std::shared_ptr<std::vector<std::chrono::milliseconds>> pauses =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  // Read through the pointer at each spawn, so a test can switch it after the environment has been
  // built.
  std::shared_ptr<bool> refuse_threads = std::make_shared<bool>(false);
  // Must stay below the members above: they are initialised in order of declaration, and make()
  // uses the fake and copies both pointers.
  std::shared_ptr<const Environment> env = make();

  std::vector<std::string> calls() const { return fake->calls(); }

 private:
  std::shared_ptr<const Environment> make() {
    // The lambdas capture copies of the shared pointers and not the Rig, so an environment that
    // outlives its Rig still has valid targets.
    auto p = pauses;
    auto refuse = refuse_threads;
    Environment e = make_environment(fake, [p](std::chrono::milliseconds d) { p->push_back(d); });
    e.spawn = [refuse](std::function<void()> body) {
      // The same exception type and error code with which std::thread reports that no thread could
      // be started.
      if (*refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(body));
    };
    return std::make_shared<const Environment>(std::move(e));
  }
};

// Only a view: the text must outlive its use, as a string literal does.
inline ByteView bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace pcsc_fake
