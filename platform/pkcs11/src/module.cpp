// libtarnveil-pkcs11: the DNIe for every PKCS#11 program, as a client of the token host. It
// never touches a card: the host lists the tokens and items, signs, and asks the PIN in its
// own dialog (so the token has a protected authentication path and C_Login takes no PIN).
//
// Slots: the host lists tokens, not empty readers, so a slot appears the first time a token is
// seen in its reader and stays (without a token) for the life of the module.
//
// Locks: `state` guards slots, tokens and sessions and is never held across a host call; the
// listing connection and each token's signing connection have their own lock. The signing
// connection is the host's PIN owner, so logging out or losing the last session closes it
// and the host forgets the authentication PIN.
//
// Lifetime: the state is never destroyed by the exit sequence (C_Finalize may come from an
// exit handler after it), and belongs to the process that initialised it: a forked child
// sees an uninitialised module until its own C_Initialize.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "objects.hpp"
#include "ovek/export.hpp"
#include "ovek/immortal.hpp"
#include "ovek/openssl.hpp"
#include "tokend/client.hpp"

namespace tarnveil_pkcs11 {
namespace {

constexpr CK_ULONG kPinMin = 8, kPinMax = 16;

struct Link {
  std::mutex mutex;
  std::optional<tokend::Client> client;

  // One request; a broken connection is dropped and, for `retry`, made again once.
  template <class F>
  auto call(F&& f, bool retry) -> decltype(f(std::declval<tokend::Client&>())) {
    for (int attempt = 0;; ++attempt) {
      if (!client) {
        auto c = tokend::Client::connect();
        if (!c) return std::unexpected(c.error());
        client.emplace(std::move(*c));
      }
      auto r = f(*client);
      if (r || !r.error().is(tokend::ErrorCode::CommunicationError)) return r;
      // The host's own communication errors come over a working connection, but there is
      // no telling them apart from a closed one: start afresh.
      client.reset();
      if (!retry || attempt > 0) return r;
    }
  }
};

struct TokenView {
  std::string token_id;
  std::string instance_id;
  TokenObjects contents;
  std::vector<CK_OBJECT_HANDLE> handles;  // one per object
  std::shared_ptr<Link> signer = std::make_shared<Link>();
  bool logged_in = false;
  bool gone = false;
};

struct Slot {
  std::string reader;
  std::shared_ptr<TokenView> token;  // none: no token in the reader
};

struct SignOperation {
  CK_MECHANISM_TYPE mechanism = CKM_RSA_PKCS;
  std::size_t object = 0;
  Bytes data;   // CKM_RSA_PKCS: the DigestInfo so far
  ovek::openssl::MdCtx md;
  bool updated = false;
};

struct FindOperation {
  std::vector<CK_OBJECT_HANDLE> found;
  std::size_t next = 0;
};

struct Session {
  CK_SLOT_ID slot = 0;
  CK_FLAGS flags = 0;
  std::shared_ptr<TokenView> token;
  std::optional<FindOperation> find;
  std::optional<SignOperation> sign;
};

struct Module {
  std::mutex state;
  std::vector<Slot> slots;
  std::map<CK_SESSION_HANDLE, std::shared_ptr<Session>> sessions;
  CK_SESSION_HANDLE next_session = 1;
  CK_OBJECT_HANDLE next_object = 1;
  Link listing;
  std::atomic<bool> finalized{false};
};

// The module's state outlives the C++ exit sequence: programs call C_Finalize from their
// own exit handlers, after this library's static objects would have been destroyed.
struct Global {
  std::mutex mutex;
  std::shared_ptr<Module> module;
  pid_t pid = -1;  // the process that initialised `module`
  // Modules a forked child inherited: never touched again (their locks may be held by
  // threads that only the parent has) and never destroyed.
  std::vector<std::shared_ptr<Module>> inherited;
};

Global& global() {
  static ovek::Immortal<Global> g;
  return *g;
}

// A fork while another thread holds the lock would leave it held in the child.
void lock_for_fork() noexcept { global().mutex.lock(); }
void unlock_after_fork() noexcept { global().mutex.unlock(); }
[[maybe_unused]] const int g_fork_handlers = ::pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);

// The initialised module of this process; none before C_Initialize, after C_Finalize and in
// the child of a fork until it initialises the module itself.
std::shared_ptr<Module> current() {
  Global& g = global();
  std::lock_guard lock(g.mutex);
  if (g.pid != ::getpid()) return nullptr;
  return g.module;
}

bool session_gone(const Session& s) { return !s.token || s.token->gone; }

// Marks a token as left: its sessions answer CKR_DEVICE_REMOVED until closed. Under `state`.
void token_left(Slot& slot) {
  if (slot.token) slot.token->gone = true;
  slot.token.reset();
}

// Brings slots and tokens up to what the host has now.
CK_RV refresh(Module& m) {
  std::vector<tokend::TokenInfo> tokens;
  std::map<std::string, std::shared_ptr<TokenView>> fresh;  // by token id
  {
    std::lock_guard link(m.listing.mutex);
    auto listed = m.listing.call([](tokend::Client& c) { return c.tokens(); }, true);
    if (!listed) return rv_of(listed.error(), Call::Listing);
    tokens = std::move(*listed);
    std::vector<std::string> known;
    {
      std::lock_guard lock(m.state);
      for (const auto& s : m.slots) {
        if (s.token) known.push_back(s.token->token_id);
      }
    }
    for (const auto& t : tokens) {
      if (std::find(known.begin(), known.end(), t.token_id) != known.end()) continue;
      auto items = m.listing.call([&](tokend::Client& c) { return c.items(t.token_id); }, true);
      if (!items) continue;  // it left again meanwhile
      auto view = std::make_shared<TokenView>();
      view->token_id = t.token_id;
      view->instance_id = t.instance_id;
      view->contents = make_objects(*items);
      fresh[t.token_id] = std::move(view);
    }
  }

  std::lock_guard lock(m.state);
  for (const auto& t : tokens) {
    auto slot = std::find_if(m.slots.begin(), m.slots.end(), [&](const Slot& s) { return s.reader == t.slot; });
    if (slot == m.slots.end()) {
      m.slots.push_back({t.slot, nullptr});
      slot = std::prev(m.slots.end());
    }
    if (slot->token && slot->token->token_id == t.token_id) continue;
    auto it = fresh.find(t.token_id);
    if (slot->token) token_left(*slot);
    if (it == fresh.end()) continue;
    for (std::size_t i = 0; i < it->second->contents.objects.size(); ++i) {
      it->second->handles.push_back(m.next_object++);
    }
    slot->token = it->second;
  }
  for (auto& slot : m.slots) {
    const bool listed = std::any_of(tokens.begin(), tokens.end(), [&](const tokend::TokenInfo& t) {
      return t.slot == slot.reader;
    });
    if (!listed && slot.token) token_left(slot);
  }
  return CKR_OK;
}

// The tries left of the token's PIN (the DNIe has one for both keys), or none when the host
// cannot tell. Takes the listing connection: not under `state`.
std::optional<tokend::PinAttempts> pin_attempts(Module& m, const TokenView& token) {
  const auto key = std::find_if(token.contents.objects.begin(), token.contents.objects.end(),
                                [](const Object& o) { return o.klass == CKO_PRIVATE_KEY; });
  if (key == token.contents.objects.end()) return std::nullopt;
  std::lock_guard link(m.listing.mutex);
  auto attempts =
      m.listing.call([&](tokend::Client& c) { return c.pin_attempts(token.token_id, key->key_id); }, true);
  if (!attempts) return std::nullopt;
  return *attempts;
}

// The session, or the reason there is none. Under `state`.
CK_RV find_session(Module& m, CK_SESSION_HANDLE h, std::shared_ptr<Session>& out) {
  auto it = m.sessions.find(h);
  if (it == m.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  if (session_gone(*it->second)) return CKR_DEVICE_REMOVED;
  out = it->second;
  return CKR_OK;
}

// Runs `body(module, session)` under `state` once the module is up, the arguments (checked
// before the lock) are good and the session is there. The lock ends with `body`: what must
// wait on the host does not go in it.
template <class Body>
CK_RV with_session(CK_SESSION_HANDLE h, bool arguments_ok, Body&& body) {
  auto m = current();
  if (!m) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!arguments_ok) return CKR_ARGUMENTS_BAD;
  std::lock_guard lock(m->state);
  std::shared_ptr<Session> s;
  if (CK_RV r = find_session(*m, h, s); r != CKR_OK) return r;
  return body(m, *s);
}

// The index of a handle's object in the session's token; past the end for none.
std::size_t object_index(const Session& s, CK_OBJECT_HANDLE h) {
  const auto& handles = s.token->handles;
  return static_cast<std::size_t>(std::find(handles.begin(), handles.end(), h) - handles.begin());
}

// The object behind a handle as this session may see it. Under `state`.
const Object* find_object(const Session& s, CK_OBJECT_HANDLE h) {
  const std::size_t i = object_index(s, h);
  if (i >= s.token->handles.size()) return nullptr;
  const Object& o = s.token->contents.objects[i];
  if (o.is_private && !s.token->logged_in) return nullptr;
  return &o;
}

// Closes a session; the last one of a token logs the user out. Under `state`.
void close_session(Module& m, std::map<CK_SESSION_HANDLE, std::shared_ptr<Session>>::iterator it,
                   std::vector<std::shared_ptr<Link>>& dropped) {
  auto token = it->second->token;
  m.sessions.erase(it);
  if (!token) return;
  for (const auto& [h, s] : m.sessions) {
    if (s->token == token) return;
  }
  token->logged_in = false;
  dropped.push_back(std::exchange(token->signer, std::make_shared<Link>()));
}

const EVP_MD* digest_of(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_SHA256_RSA_PKCS: return EVP_sha256();
    case CKM_SHA384_RSA_PKCS: return EVP_sha384();
    case CKM_SHA512_RSA_PKCS: return EVP_sha512();
    default: return nullptr;
  }
}

std::string_view algorithm_of(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_SHA256_RSA_PKCS: return tokend::kAlgorithmPKCS1v15SHA256;
    case CKM_SHA384_RSA_PKCS: return tokend::kAlgorithmPKCS1v15SHA384;
    case CKM_SHA512_RSA_PKCS: return tokend::kAlgorithmPKCS1v15SHA512;
    default: return tokend::kAlgorithmPKCS1v15Raw;
  }
}

// A list handed out the PKCS#11 way: its length alone, or the list where it fits.
CK_RV list_out(std::span<const CK_ULONG> items, CK_ULONG_PTR list, CK_ULONG_PTR count) {
  if (!list) {
    *count = items.size();
    return CKR_OK;
  }
  if (*count < items.size()) {
    *count = items.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(items.begin(), items.end(), list);
  *count = items.size();
  return CKR_OK;
}

bool offered(CK_MECHANISM_TYPE type) {
  return std::find(std::begin(kMechanisms), std::end(kMechanisms), type) != std::end(kMechanisms);
}

// ---- general ----

CK_RV initialize(CK_VOID_PTR args) {
  if (args) {
    const auto* a = static_cast<const CK_C_INITIALIZE_ARGS*>(args);
    if (a->pReserved) return CKR_ARGUMENTS_BAD;
    const bool some = a->CreateMutex || a->DestroyMutex || a->LockMutex || a->UnlockMutex;
    const bool all = a->CreateMutex && a->DestroyMutex && a->LockMutex && a->UnlockMutex;
    if (some && !all) return CKR_ARGUMENTS_BAD;
    // The module locks with the system's own primitives only.
    if (all && !(a->flags & CKF_OS_LOCKING_OK)) return CKR_CANT_LOCK;
  }
  Global& g = global();
  std::lock_guard lock(g.mutex);
  const pid_t self = ::getpid();
  if (g.module && g.pid == self) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  // A forked child starts afresh: the parent's sessions are not its own, and the client
  // library has closed the connections it inherited.
  if (g.module) g.inherited.push_back(std::move(g.module));
  g.module = std::make_shared<Module>();
  g.pid = self;
  return CKR_OK;
}

CK_RV finalize(CK_VOID_PTR reserved) {
  if (reserved) return CKR_ARGUMENTS_BAD;
  std::shared_ptr<Module> m;
  {
    Global& g = global();
    std::lock_guard lock(g.mutex);
    if (!g.module || g.pid != ::getpid()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    m.swap(g.module);
  }
  m->finalized = true;
  std::map<CK_SESSION_HANDLE, std::shared_ptr<Session>> sessions;
  std::vector<Slot> slots;
  {
    std::lock_guard lock(m->state);
    sessions.swap(m->sessions);
    slots.swap(m->slots);
    for (auto& s : slots) {
      if (s.token) s.token->gone = true;
    }
  }
  // A signature still running holds its own references and ends on its own.
  return CKR_OK;
}

CK_RV get_info(CK_INFO_PTR info) {
  if (!current()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!info) return CKR_ARGUMENTS_BAD;
  std::memset(info, 0, sizeof *info);
  info->cryptokiVersion = {2, 40};
  pad_text(info->manufacturerID, sizeof info->manufacturerID, "Velmora");
  pad_text(info->libraryDescription, sizeof info->libraryDescription, "Ovek DNIe");
  info->libraryVersion = {0, 1};
  return CKR_OK;
}

CK_RV get_slot_list(CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  auto m = current();
  if (!m) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!count) return CKR_ARGUMENTS_BAD;
  // Without a host the known slots are listed as they were last seen.
  (void)refresh(*m);
  std::lock_guard lock(m->state);
  std::vector<CK_SLOT_ID> ids;
  for (std::size_t i = 0; i < m->slots.size(); ++i) {
    if (!token_present || m->slots[i].token) ids.push_back(static_cast<CK_SLOT_ID>(i));
  }
  return list_out(ids, list, count);
}

CK_RV get_slot_info(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
  auto m = current();
  if (!m) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!info) return CKR_ARGUMENTS_BAD;
  (void)refresh(*m);
  std::lock_guard lock(m->state);
  if (id >= m->slots.size()) return CKR_SLOT_ID_INVALID;
  const Slot& slot = m->slots[id];
  std::memset(info, 0, sizeof *info);
  pad_text(info->slotDescription, sizeof info->slotDescription, slot.reader);
  pad_text(info->manufacturerID, sizeof info->manufacturerID, "Velmora");
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (slot.token ? CKF_TOKEN_PRESENT : 0);
  return CKR_OK;
}

// The slot's token after a refresh, or why there is none.
CK_RV present_token(Module& m, CK_SLOT_ID id, std::shared_ptr<TokenView>& out) {
  const CK_RV r = refresh(m);
  std::lock_guard lock(m.state);
  if (id >= m.slots.size()) return CKR_SLOT_ID_INVALID;
  if (r != CKR_OK) return r;
  if (!m.slots[id].token) return CKR_TOKEN_NOT_PRESENT;
  out = m.slots[id].token;
  return CKR_OK;
}

// Runs `body(module, token)` once the module is up, the arguments are good and the slot holds
// a token. No lock is held: `body` takes `state` where it needs it.
template <class Body>
CK_RV with_token(CK_SLOT_ID id, bool arguments_ok, Body&& body) {
  auto m = current();
  if (!m) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!arguments_ok) return CKR_ARGUMENTS_BAD;
  std::shared_ptr<TokenView> token;
  if (CK_RV r = present_token(*m, id, token); r != CKR_OK) return r;
  return body(*m, token);
}

CK_RV get_token_info(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
  return with_token(id, info != nullptr, [&](Module& m, const std::shared_ptr<TokenView>& token) -> CK_RV {
    const auto attempts = pin_attempts(m, *token);
    std::lock_guard lock(m.state);
    std::memset(info, 0, sizeof *info);
    pad_text(info->label, sizeof info->label, token->contents.holder.empty() ? "DNIe" : token->contents.holder);
    pad_text(info->manufacturerID, sizeof info->manufacturerID, "Velmora");
    pad_text(info->model, sizeof info->model, "DNIe");
    // The field holds 16 characters: the instance identifier's digits, without "dnie-".
    std::string_view serial = token->instance_id;
    if (serial.size() > sizeof info->serialNumber && serial.starts_with("dnie-")) serial.remove_prefix(5);
    pad_text(info->serialNumber, sizeof info->serialNumber, serial);
    info->flags = CKF_LOGIN_REQUIRED | CKF_PROTECTED_AUTHENTICATION_PATH | CKF_USER_PIN_INITIALIZED |
                  CKF_TOKEN_INITIALIZED | CKF_WRITE_PROTECTED | (attempts ? pin_flags(*attempts) : 0);
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulMaxRwSessionCount = 0;
    CK_ULONG n = 0;
    for (const auto& [h, s] : m.sessions) {
      if (s->token == token) ++n;
    }
    info->ulSessionCount = n;
    info->ulRwSessionCount = 0;
    info->ulMaxPinLen = kPinMax;
    info->ulMinPinLen = kPinMin;
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = {0, 0};
    info->firmwareVersion = {0, 0};
    std::memset(info->utcTime, ' ', sizeof info->utcTime);
    return CKR_OK;
  });
}

CK_RV get_mechanism_list(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  return with_token(id, count != nullptr, [&](Module&, const std::shared_ptr<TokenView>&) -> CK_RV {
    return list_out(kMechanisms, list, count);
  });
}

CK_RV get_mechanism_info(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  return with_token(id, info != nullptr, [&](Module& m, const std::shared_ptr<TokenView>& token) -> CK_RV {
    if (!offered(type)) return CKR_MECHANISM_INVALID;
    std::lock_guard lock(m.state);
    info->ulMinKeySize = token->contents.min_bits ? token->contents.min_bits : 1024;
    info->ulMaxKeySize = token->contents.max_bits ? token->contents.max_bits : 4096;
    info->flags = CKF_HW | CKF_SIGN;
    return CKR_OK;
  });
}

// ---- sessions ----

CK_RV open_session(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR out) {
  auto m = current();
  if (!m) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!out) return CKR_ARGUMENTS_BAD;
  if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  std::shared_ptr<TokenView> token;
  if (CK_RV r = present_token(*m, id, token); r != CKR_OK) return r;
  if (flags & CKF_RW_SESSION) return CKR_TOKEN_WRITE_PROTECTED;
  std::lock_guard lock(m->state);
  if (token->gone) return CKR_TOKEN_NOT_PRESENT;
  auto s = std::make_shared<Session>();
  s->slot = id;
  s->flags = flags;
  s->token = token;
  const CK_SESSION_HANDLE h = m->next_session++;
  m->sessions[h] = std::move(s);
  *out = h;
  return CKR_OK;
}

CK_RV close_session_call(CK_SESSION_HANDLE h) {
  auto m = current();
  if (!m) return CKR_CRYPTOKI_NOT_INITIALIZED;
  std::vector<std::shared_ptr<Link>> dropped;  // closed after the lock is released
  std::lock_guard lock(m->state);
  auto it = m->sessions.find(h);
  if (it == m->sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  close_session(*m, it, dropped);
  return CKR_OK;
}

CK_RV close_all_sessions(CK_SLOT_ID id) {
  auto m = current();
  if (!m) return CKR_CRYPTOKI_NOT_INITIALIZED;
  std::vector<std::shared_ptr<Link>> dropped;
  std::lock_guard lock(m->state);
  if (id >= m->slots.size()) return CKR_SLOT_ID_INVALID;
  for (auto it = m->sessions.begin(); it != m->sessions.end();) {
    auto next = std::next(it);
    if (it->second->slot == id) close_session(*m, it, dropped);
    it = next;
  }
  return CKR_OK;
}

CK_RV get_session_info(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
  return with_session(h, info != nullptr, [&](const auto&, Session& s) -> CK_RV {
    info->slotID = s.slot;
    info->state = s.token->logged_in ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    info->flags = s.flags;
    info->ulDeviceError = 0;
    return CKR_OK;
  });
}

CK_RV login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len) {
  return with_session(h, true, [&](const auto&, Session& s) -> CK_RV {
    // The PIN is typed in the host's dialog only, never handed through a program.
    if (pin && pin_len > 0) return CKR_ARGUMENTS_BAD;
    switch (user) {
      case CKU_USER:
        if (s.token->logged_in) return CKR_USER_ALREADY_LOGGED_IN;
        // The host asks the PIN when a key is first used in this connection.
        s.token->logged_in = true;
        return CKR_OK;
      case CKU_CONTEXT_SPECIFIC: {
        if (!s.sign) return CKR_OPERATION_NOT_INITIALIZED;
        if (!s.token->logged_in) return CKR_USER_NOT_LOGGED_IN;
        // The host asks the signing key's PIN with every signature it makes.
        return CKR_OK;
      }
      case CKU_SO:  // there is no security officer
      default:
        return CKR_USER_TYPE_INVALID;
    }
  });
}

CK_RV logout(CK_SESSION_HANDLE h) {
  std::shared_ptr<Link> dropped;
  return with_session(h, true, [&](const auto& m, Session& s) -> CK_RV {
    if (!s.token->logged_in) return CKR_USER_NOT_LOGGED_IN;
    s.token->logged_in = false;
    // A new connection is a new PIN owner: the host forgets the PIN it holds.
    dropped = std::exchange(s.token->signer, std::make_shared<Link>());
    for (auto& [sh, other] : m->sessions) {
      if (other->token == s.token) other->sign.reset();
    }
    return CKR_OK;
  });
}

// ---- objects ----

CK_RV get_object_size(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh, CK_ULONG_PTR size) {
  return with_session(h, size != nullptr, [&](const auto&, Session& s) -> CK_RV {
    const Object* o = find_object(s, oh);
    if (!o) return CKR_OBJECT_HANDLE_INVALID;
    CK_ULONG n = 0;
    for (const auto& [type, value] : o->attributes) n += value.size();
    *size = n;
    return CKR_OK;
  });
}

CK_RV get_attribute_value(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  return with_session(h, tmpl != nullptr || count == 0, [&](const auto&, Session& s) -> CK_RV {
    const Object* o = find_object(s, oh);
    if (!o) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_ATTRIBUTE& a = tmpl[i];
      if (is_sensitive(o->klass, a.type)) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_SENSITIVE;
        continue;
      }
      auto it = o->attributes.find(a.type);
      if (it == o->attributes.end()) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        if (rv == CKR_OK) rv = CKR_ATTRIBUTE_TYPE_INVALID;
        continue;
      }
      const Bytes& v = it->second;
      if (!a.pValue) {
        a.ulValueLen = v.size();
      } else if (a.ulValueLen < v.size()) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        if (rv == CKR_OK) rv = CKR_BUFFER_TOO_SMALL;
      } else {
        if (!v.empty()) std::memcpy(a.pValue, v.data(), v.size());
        a.ulValueLen = v.size();
      }
    }
    return rv;
  });
}

CK_RV find_objects_init(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  return with_session(h, tmpl != nullptr || count == 0, [&](const auto&, Session& s) -> CK_RV {
    if (s.find) return CKR_OPERATION_ACTIVE;
    FindOperation op;
    for (std::size_t i = 0; i < s.token->contents.objects.size(); ++i) {
      const Object& o = s.token->contents.objects[i];
      if (o.is_private && !s.token->logged_in) continue;
      bool match = true;
      for (CK_ULONG k = 0; k < count && match; ++k) {
        auto it = o.attributes.find(tmpl[k].type);
        const auto* p = static_cast<const std::uint8_t*>(tmpl[k].pValue);
        match = it != o.attributes.end() && it->second.size() == tmpl[k].ulValueLen &&
                (tmpl[k].ulValueLen == 0 || (p && std::equal(it->second.begin(), it->second.end(), p)));
      }
      if (match) op.found.push_back(s.token->handles[i]);
    }
    s.find = std::move(op);
    return CKR_OK;
  });
}

CK_RV find_objects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
  return with_session(h, count != nullptr && (out != nullptr || max == 0), [&](const auto&, Session& s) -> CK_RV {
    if (!s.find) return CKR_OPERATION_NOT_INITIALIZED;
    CK_ULONG n = 0;
    while (n < max && s.find->next < s.find->found.size()) out[n++] = s.find->found[s.find->next++];
    *count = n;
    return CKR_OK;
  });
}

CK_RV find_objects_final(CK_SESSION_HANDLE h) {
  return with_session(h, true, [&](const auto&, Session& s) -> CK_RV {
    if (!s.find) return CKR_OPERATION_NOT_INITIALIZED;
    s.find.reset();
    return CKR_OK;
  });
}

// ---- signatures ----

CK_RV sign_init(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return with_session(h, mechanism != nullptr, [&](const auto&, Session& s) -> CK_RV {
    if (s.sign) return CKR_OPERATION_ACTIVE;
    if (!offered(mechanism->mechanism)) return CKR_MECHANISM_INVALID;
    if (mechanism->pParameter || mechanism->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
    const std::size_t index = object_index(s, key);
    if (index >= s.token->handles.size()) return CKR_KEY_HANDLE_INVALID;
    const Object& o = s.token->contents.objects[index];
    if (o.klass != CKO_PRIVATE_KEY) return o.klass == CKO_PUBLIC_KEY ? CKR_KEY_FUNCTION_NOT_PERMITTED
                                                                     : CKR_KEY_HANDLE_INVALID;
    if (!s.token->logged_in) return CKR_USER_NOT_LOGGED_IN;
    SignOperation op;
    op.mechanism = mechanism->mechanism;
    op.object = index;
    if (const EVP_MD* md = digest_of(op.mechanism)) {
      op.md.reset(EVP_MD_CTX_new());
      if (!op.md || EVP_DigestInit_ex(op.md.get(), md, nullptr) != 1) return CKR_HOST_MEMORY;
    }
    s.sign = std::move(op);
    return CKR_OK;
  });
}

CK_RV sign_update_locked(Session& s, CK_BYTE_PTR data, CK_ULONG len) {
  if (!s.sign) return CKR_OPERATION_NOT_INITIALIZED;
  if (!data && len > 0) {
    s.sign.reset();
    return CKR_ARGUMENTS_BAD;
  }
  s.sign->updated = true;
  if (s.sign->md) {
    if (len > 0 && EVP_DigestUpdate(s.sign->md.get(), data, len) != 1) {
      s.sign.reset();
      return CKR_FUNCTION_FAILED;
    }
  } else {
    s.sign->data.insert(s.sign->data.end(), data, data + len);
  }
  return CKR_OK;
}

// Ends the operation: the signature into `out`, or the length when `out` is null or short.
// The host is asked after the state lock is let go.
CK_RV sign_finish(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, bool one_shot, CK_BYTE_PTR out,
                  CK_ULONG_PTR out_len) {
  std::shared_ptr<Module> m;  // set once the operation is taken for the host
  std::shared_ptr<TokenView> token;
  std::shared_ptr<Link> signer;
  SignOperation op;
  CK_ULONG size = 0;
  const CK_RV taken = with_session(h, out_len != nullptr, [&](const auto& module, Session& s) -> CK_RV {
    if (!s.sign) return CKR_OPERATION_NOT_INITIALIZED;
    if (one_shot && s.sign->updated) return CKR_OPERATION_ACTIVE;
    const Object& key = s.token->contents.objects[s.sign->object];
    size = (key.modulus_bits + 7) / 8;
    if (one_shot) {
      if (!data && len > 0) {
        s.sign.reset();
        return CKR_ARGUMENTS_BAD;
      }
    }
    // A length query or a short buffer leaves the operation as it was.
    if (!out) {
      *out_len = size;
      return CKR_OK;
    }
    if (*out_len < size) {
      *out_len = size;
      return CKR_BUFFER_TOO_SMALL;
    }
    if (one_shot) {
      if (CK_RV r = sign_update_locked(s, data, len); r != CKR_OK) return r;
    }
    op = std::move(*s.sign);
    s.sign.reset();
    token = s.token;
    signer = token->signer;
    m = module;
    return CKR_OK;
  });
  if (taken != CKR_OK || !m) return taken;

  Bytes input;
  if (op.md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(op.md.get(), digest, &n) != 1) return CKR_FUNCTION_FAILED;
    input.assign(digest, digest + n);
  } else {
    if (op.data.size() + 11 > size) return CKR_DATA_LEN_RANGE;
    input = std::move(op.data);
  }
  const tokend::ObjectId key_id = token->contents.objects[op.object].key_id;

  std::expected<Bytes, tokend::Error> signature;
  {
    std::lock_guard link(signer->mutex);
    // A fresh connection would be a new PIN owner: no retry once a request went out.
    signature = signer->call(
        [&](tokend::Client& c) { return c.sign(token->token_id, key_id, algorithm_of(op.mechanism), input); },
        false);
  }
  OPENSSL_cleanse(input.data(), input.size());
  if (m->finalized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!signature) {
    if (signature.error().is(tokend::ErrorCode::TokenNotFound)) {
      std::lock_guard lock(m->state);
      for (auto& slot : m->slots) {
        if (slot.token == token) token_left(slot);
      }
      token->gone = true;
    }
    if (signature.error().is(tokend::ErrorCode::AuthenticationFailed)) {
      // A blocked PIN fails as a wrong one does; the tries left tell them apart.
      if (const auto attempts = pin_attempts(*m, *token); attempts && attempts->remaining == 0) return CKR_PIN_LOCKED;
    }
    return rv_of(signature.error(), Call::Sign);
  }
  if (signature->size() > size) return CKR_DEVICE_ERROR;
  // RSA signatures are as long as the modulus.
  const std::size_t pad = size - signature->size();
  std::memset(out, 0, pad);
  std::memcpy(out + pad, signature->data(), signature->size());
  *out_len = size;
  return CKR_OK;
}

CK_RV sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  return sign_finish(h, data, len, true, out, out_len);
}

CK_RV sign_update(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
  return with_session(h, true, [&](const auto&, Session& s) -> CK_RV {
    return sign_update_locked(s, data, len);
  });
}

CK_RV sign_final(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  return sign_finish(h, nullptr, 0, false, out, out_len);
}

CK_RV get_function_status(CK_SESSION_HANDLE) {
  return current() ? CKR_FUNCTION_NOT_PARALLEL : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV cancel_function(CK_SESSION_HANDLE) {
  return current() ? CKR_FUNCTION_NOT_PARALLEL : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV wait_for_slot_event(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) {
  return current() ? CKR_FUNCTION_NOT_SUPPORTED : CKR_CRYPTOKI_NOT_INITIALIZED;
}

// Everything the token does not do: no objects are made or changed, no keys, no decryption.
template <class F>
struct Unsupported;
template <class... A>
struct Unsupported<CK_RV (*)(A...)> {
  static CK_RV call(A...) { return current() ? CKR_FUNCTION_NOT_SUPPORTED : CKR_CRYPTOKI_NOT_INITIALIZED; }
};
#define UNSUPPORTED(name) Unsupported<CK_##name>::call

CK_RV get_function_list(CK_FUNCTION_LIST_PTR_PTR list);

CK_FUNCTION_LIST function_list = {
    {2, 40},
    initialize,
    finalize,
    get_info,
    get_function_list,
    get_slot_list,
    get_slot_info,
    get_token_info,
    get_mechanism_list,
    get_mechanism_info,
    UNSUPPORTED(C_InitToken),
    UNSUPPORTED(C_InitPIN),
    UNSUPPORTED(C_SetPIN),
    open_session,
    close_session_call,
    close_all_sessions,
    get_session_info,
    UNSUPPORTED(C_GetOperationState),
    UNSUPPORTED(C_SetOperationState),
    login,
    logout,
    UNSUPPORTED(C_CreateObject),
    UNSUPPORTED(C_CopyObject),
    UNSUPPORTED(C_DestroyObject),
    get_object_size,
    get_attribute_value,
    UNSUPPORTED(C_SetAttributeValue),
    find_objects_init,
    find_objects,
    find_objects_final,
    UNSUPPORTED(C_EncryptInit),
    UNSUPPORTED(C_Encrypt),
    UNSUPPORTED(C_EncryptUpdate),
    UNSUPPORTED(C_EncryptFinal),
    UNSUPPORTED(C_DecryptInit),
    UNSUPPORTED(C_Decrypt),
    UNSUPPORTED(C_DecryptUpdate),
    UNSUPPORTED(C_DecryptFinal),
    UNSUPPORTED(C_DigestInit),
    UNSUPPORTED(C_Digest),
    UNSUPPORTED(C_DigestUpdate),
    UNSUPPORTED(C_DigestKey),
    UNSUPPORTED(C_DigestFinal),
    sign_init,
    sign,
    sign_update,
    sign_final,
    UNSUPPORTED(C_SignRecoverInit),
    UNSUPPORTED(C_SignRecover),
    UNSUPPORTED(C_VerifyInit),
    UNSUPPORTED(C_Verify),
    UNSUPPORTED(C_VerifyUpdate),
    UNSUPPORTED(C_VerifyFinal),
    UNSUPPORTED(C_VerifyRecoverInit),
    UNSUPPORTED(C_VerifyRecover),
    UNSUPPORTED(C_DigestEncryptUpdate),
    UNSUPPORTED(C_DecryptDigestUpdate),
    UNSUPPORTED(C_SignEncryptUpdate),
    UNSUPPORTED(C_DecryptVerifyUpdate),
    UNSUPPORTED(C_GenerateKey),
    UNSUPPORTED(C_GenerateKeyPair),
    UNSUPPORTED(C_WrapKey),
    UNSUPPORTED(C_UnwrapKey),
    UNSUPPORTED(C_DeriveKey),
    UNSUPPORTED(C_SeedRandom),
    UNSUPPORTED(C_GenerateRandom),
    get_function_status,
    cancel_function,
    wait_for_slot_event,
};

CK_RV get_function_list(CK_FUNCTION_LIST_PTR_PTR list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  *list = &function_list;
  return CKR_OK;
}

}  // namespace
}  // namespace tarnveil_pkcs11

extern "C" OVEK_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  return tarnveil_pkcs11::get_function_list(list);
}
