// The PC/SC layer over pcsc-lite: each call forwards to its SCard* function.

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <algorithm>
#include <cstring>

#include "pcsc_api.hpp"

namespace dnie_core::pcsc_card::detail {

namespace {

// These checks tie the library's own constants to pcsc-lite's at compile time. The rest of the
// code can then compare codes and pass enum values by plain casts without including the PC/SC
// headers; a value that differed would stop the build.
static_assert(code::kInvalidHandle == static_cast<StatusCode>(SCARD_E_INVALID_HANDLE));
static_assert(code::kUnknownReader == static_cast<StatusCode>(SCARD_E_UNKNOWN_READER));
static_assert(code::kSharingViolation == static_cast<StatusCode>(SCARD_E_SHARING_VIOLATION));
static_assert(code::kNoSmartcard == static_cast<StatusCode>(SCARD_E_NO_SMARTCARD));
static_assert(code::kProtoMismatch == static_cast<StatusCode>(SCARD_E_PROTO_MISMATCH));
static_assert(code::kReaderUnavailable == static_cast<StatusCode>(SCARD_E_READER_UNAVAILABLE));
static_assert(code::kNoService == static_cast<StatusCode>(SCARD_E_NO_SERVICE));
static_assert(code::kServiceStopped == static_cast<StatusCode>(SCARD_E_SERVICE_STOPPED));
static_assert(code::kNoReadersAvailable ==
              static_cast<StatusCode>(SCARD_E_NO_READERS_AVAILABLE));
static_assert(code::kUnsupportedCard == static_cast<StatusCode>(SCARD_W_UNSUPPORTED_CARD));
static_assert(code::kUnresponsiveCard == static_cast<StatusCode>(SCARD_W_UNRESPONSIVE_CARD));
static_assert(code::kUnpoweredCard == static_cast<StatusCode>(SCARD_W_UNPOWERED_CARD));
static_assert(code::kResetCard == static_cast<StatusCode>(SCARD_W_RESET_CARD));
static_assert(code::kRemovedCard == static_cast<StatusCode>(SCARD_W_REMOVED_CARD));
static_assert(static_cast<std::uint32_t>(Scope::User) == SCARD_SCOPE_USER);
static_assert(static_cast<std::uint32_t>(Share::Shared) == SCARD_SHARE_SHARED);
static_assert(static_cast<std::uint32_t>(Disposition::Leave) == SCARD_LEAVE_CARD);
static_assert(static_cast<std::uint32_t>(Disposition::Reset) == SCARD_RESET_CARD);
static_assert(kT0 == SCARD_PROTOCOL_T0 && kT1 == SCARD_PROTOCOL_T1);
static_assert(kStatePresent == SCARD_STATE_PRESENT);
static_assert(kPresenceMask ==
              (SCARD_STATE_IGNORE | SCARD_STATE_UNAVAILABLE | SCARD_STATE_EMPTY |
               SCARD_STATE_PRESENT));
static_assert(kReceiveBufferSize == MAX_BUFFER_SIZE_EXTENDED);

// Goes through 32 unsigned bits first, so a code such as 0x8010001D gives the same value whether
// LONG is 32 or 64 bits wide.
StatusCode status(LONG rv) { return static_cast<StatusCode>(static_cast<std::uint32_t>(rv)); }

// Has no fields: contexts and card handles belong to the caller, who passes them in and must
// release them. That is why one shared instance can serve every card.
class PcscLite final : public PcscApi {
 public:
  StatusCode establish_context(Scope scope, Context& context) override {
    // Starts at 0 so that the caller gets a defined value even if the call fails without writing
    // one.
    SCARDCONTEXT c = 0;
    LONG rv = SCardEstablishContext(static_cast<DWORD>(scope), nullptr, nullptr, &c);
    context = c;
    return status(rv);
  }

  StatusCode release_context(Context context) override {
    return status(SCardReleaseContext(static_cast<SCARDCONTEXT>(context)));
  }

  // Asks twice, first for the size and then for the names. If a reader is added in between, the
  // buffer is too short and pcsc-lite's error goes back to the caller with multi_string left
  // empty.
  StatusCode list_readers(Context context, Bytes& multi_string) override {
    multi_string.clear();
    DWORD size = 0;
    LONG rv = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, nullptr, &size);
    if (rv != SCARD_S_SUCCESS) return status(rv);
    std::vector<char> names(size);
    rv = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, names.data(), &size);
    if (rv != SCARD_S_SUCCESS) return status(rv);
    // The second call has set size to the length actually written, which may be less than was
    // reserved.
    multi_string.assign(names.begin(), names.begin() + size);
    return 0;
  }

  StatusCode get_status_change(Context context, std::uint32_t timeout_ms,
                               std::vector<ReaderState>& states) override {
    // Owns the terminated copies of the names that szReader points to, so it must live until
    // SCardGetStatusChange returns. It is filled completely before any pointer is taken, because a
    // growing vector could move short strings and leave the pointers dangling.
    std::vector<std::string> names;
    names.reserve(states.size());
    for (const auto& s : states) names.emplace_back(s.name.begin(), s.name.end());
    std::vector<SCARD_READERSTATE> raw(states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
      // Starts every output at zero, so the copy below reads no event bits and an empty ATR if the
      // call fails before filling them in.
      std::memset(&raw[i], 0, sizeof raw[i]);
      raw[i].szReader = names[i].c_str();
      raw[i].dwCurrentState = states[i].current_state;
    }
    LONG rv = SCardGetStatusChange(static_cast<SCARDCONTEXT>(context), timeout_ms, raw.data(),
                                   static_cast<DWORD>(raw.size()));
    // Runs whatever rv is, so callers have to check the status before they trust the states.
    // Results go back by index, in the order they were passed in.
    for (std::size_t i = 0; i < states.size(); ++i) {
      states[i].event_state = static_cast<std::uint32_t>(raw[i].dwEventState);
      // Limits the reported length to the array, so the copy stays inside rgbAtr.
      std::size_t n = std::min<std::size_t>(raw[i].cbAtr, sizeof raw[i].rgbAtr);
      states[i].atr.assign(raw[i].rgbAtr, raw[i].rgbAtr + n);
    }
    return status(rv);
  }

  StatusCode connect(Context context, const std::string& reader, Share share, Protocols preferred,
                     Handle& card, Protocols& active) override {
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    LONG rv = SCardConnect(static_cast<SCARDCONTEXT>(context), reader.c_str(),
                           static_cast<DWORD>(share), preferred, &h, &proto);
    // Both outputs are written on failure too, and are 0 unless pcsc-lite set them; reconnect()
    // instead leaves active alone when it fails.
    card = h;
    active = static_cast<Protocols>(proto);
    return status(rv);
  }

  StatusCode reconnect(Handle card, Share share, Protocols preferred, Disposition initialization,
                       Protocols& active) override {
    DWORD proto = 0;
    LONG rv = SCardReconnect(static_cast<SCARDHANDLE>(card), static_cast<DWORD>(share), preferred,
                             static_cast<DWORD>(initialization), &proto);
    // After a failed reconnect the caller keeps the protocol it had.
    if (rv == SCARD_S_SUCCESS) active = static_cast<Protocols>(proto);
    return status(rv);
  }

  StatusCode disconnect(Handle card, Disposition disposition) override {
    return status(SCardDisconnect(static_cast<SCARDHANDLE>(card), static_cast<DWORD>(disposition)));
  }

  StatusCode begin_transaction(Handle card) override {
    // Waits while another application holds a transaction on the card. Each success needs a
    // matching end_transaction().
    return status(SCardBeginTransaction(static_cast<SCARDHANDLE>(card)));
  }

  StatusCode end_transaction(Handle card, Disposition disposition) override {
    return status(
        SCardEndTransaction(static_cast<SCARDHANDLE>(card), static_cast<DWORD>(disposition)));
  }

  StatusCode transmit(Handle card, Protocols active, ByteView command,
                      std::span<std::uint8_t> receive, std::size_t& received) override {
    // The header must match the protocol agreed on at connect. Any value other than kT1 is sent as
    // T=0.
    const SCARD_IO_REQUEST* pci = active == kT1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    // Carries the buffer's capacity in and the length of the reply out.
    DWORD length = static_cast<DWORD>(receive.size());
    LONG rv = SCardTransmit(static_cast<SCARDHANDLE>(card), pci, command.data(),
                            static_cast<DWORD>(command.size()), nullptr, receive.data(), &length);
    // Failure reports 0 bytes, so the old content of the buffer is not taken for a reply; the
    // minimum keeps the length within the span.
    received = rv == SCARD_S_SUCCESS ? std::min<std::size_t>(length, receive.size()) : 0;
    return status(rv);
  }
};

}  // namespace

std::shared_ptr<PcscApi> pcsc_lite_api() {
  static const std::shared_ptr<PcscApi> api = std::make_shared<PcscLite>();
  return api;
}

Environment make_environment(std::shared_ptr<PcscApi> api,
                             std::function<void(std::chrono::milliseconds)> sleep) {
  // Only the API and the pauses can be replaced here; the worker is a real thread in either case.
  // The caller owns the returned std::thread and must join or detach it, since destroying a
  // joinable one ends the program.
  return Environment{
      std::move(api), std::move(sleep),
      [](std::function<void()> body) { return std::thread(std::move(body)); }};
}

const std::shared_ptr<const Environment>& system_environment() {
  // Created on first use and then shared by the cards made with PcscCard::create() without
  // arguments. It is const, so the cards cannot change it for one another.
  static const std::shared_ptr<const Environment> env = std::make_shared<const Environment>(
      make_environment(pcsc_lite_api(), [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
      }));
  return env;
}

}  // namespace dnie_core::pcsc_card::detail
