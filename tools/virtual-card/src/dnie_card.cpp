/*
 * Plays the card in an APDU dialogue. respond() strips the transport and secure messaging layers,
 * execute() runs the plain command through an added handler or a built-in one, and the answer is
 * wrapped, chained or returned as it is. Authentication is a sequence over shared state:
 * certificates fill verified_, MSE SET AT picks terminal_ from it, INTERNAL AUTHENTICATE stores
 * the card's key half, and EXTERNAL AUTHENTICATE, after a GET CHALLENGE, prepares next_session_.
 * That session replaces session_ only after the answer has been built.
 */
#include "dnie_card.hpp"

#include <algorithm>
#include <utility>

namespace virtual_card::dnie {

namespace {

constexpr std::uint16_t kMasterFile = 0x3F00;
const Bytes kRootReference{0x02, 0x0F};
const Bytes kChipKeyReference{0x02, 0x1F};
// Algorithm of the device authentication, as MSE SET AT names it.
const Bytes kAuthAlgorithm{0xFF, 0x44, 0x20, 0x4C};

// The result owns its bytes, so the views passed in need to live only for the call.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes with_sw(ByteView data, const Bytes& sw) { return concat({data, sw}); }

// Both views borrow from the parsed buffer. `value` is the content alone; `element` also covers
// tag and length, which the MAC needs.
struct Tlv {
  unsigned tag;
  ByteView value;
  ByteView element;
};

// One BER-TLV element with a one- or two-byte tag; lengths up to 82 xx xx.
std::optional<Tlv> read_tlv(ByteView& in) {
  std::size_t i = 0;
  if (in.empty()) return std::nullopt;
  unsigned tag = in[i++];
  // Low five bits all set announce a second tag byte, so 7F 21 is returned as 0x7F21.
  if ((tag & 0x1F) == 0x1F) {
    if (i >= in.size()) return std::nullopt;
    tag = tag << 8 | in[i++];
  }
  if (i >= in.size()) return std::nullopt;
  std::size_t len = in[i++];
  // 81 and 82 say how many length bytes follow: 82 01 00 means 256.
  if (len == 0x81 || len == 0x82) {
    const std::size_t n = len - 0x80;
    if (in.size() - i < n) return std::nullopt;
    len = 0;
    for (std::size_t k = 0; k < n; ++k) len = len << 8 | in[i++];
  } else if (len > 0x80) {
    return std::nullopt;
  }
  // Comparing with what is left, instead of adding to i, keeps the check clear of overflow. `in`
  // moves on only after a whole element was read.
  if (in.size() - i < len) return std::nullopt;
  Tlv t{tag, in.subspan(i, len), in.first(i + len)};
  in = in.subspan(i + len);
  return t;
}

// Uses the shortest form: 127 gives 7F, 200 gives 81 C8 and 300 gives 82 01 2C. Two length bytes
// hold at most 65535.
void put_length(Bytes& out, std::size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
  } else if (len < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(len)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  }
}

Bytes tlv(std::uint8_t tag, ByteView value) {
  Bytes out{tag};
  put_length(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Counts up as a big-endian number. A byte that wraps to 00 carries into the one before it, so an
// ending of 00 FF becomes 01 00.
void increment(Block& ssc) {
  for (std::size_t i = ssc.size(); i-- > 0;) {
    if (++ssc[i] != 0) break;
  }
}

// `b` must be at least as long as `a`, whose length sets the result's.
Bytes xor_bytes(ByteView a, ByteView b) {
  Bytes out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

Bytes first(ByteView b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

}  // namespace

// A directory has children, an elementary file has content. Children are held by unique_ptr so
// that nodes keep their address while the vector grows; `parent`, current_df_ and current_ef_ are
// plain pointers that rely on this.
struct DnieCard::Node {
  std::uint16_t fid = 0;
  bool is_df = false;
  Bytes content;
  Node* parent = nullptr;
  std::vector<std::unique_ptr<Node>> children;

  Node* child(std::uint16_t id) {
    // The first match wins, so of two files configured under the same path only the earlier can be
    // selected.
    for (auto& c : children) {
      if (c->fid == id) return c.get();
    }
    return nullptr;
  }
};

DnieCard::DnieCard(DnieConfig config, RandomFill random)
    : config_(std::move(config)), random_(std::move(random)), root_(std::make_unique<Node>()) {
  root_->fid = kMasterFile;
  root_->is_df = true;
  for (const auto& f : config_.files) {
    Node* dir = root_.get();
    // All ids but the last name directories, created on first use and shared by later files. Paths
    // start below the master file, which is not part of them, and must not be empty because back()
    // is taken below.
    for (std::size_t i = 0; i + 1 < f.path.size(); ++i) {
      Node* next = dir->child(f.path[i]);
      if (!next) {
        auto made = std::make_unique<Node>();
        made->fid = f.path[i];
        made->is_df = true;
        made->parent = dir;
        next = made.get();
        dir->children.push_back(std::move(made));
      }
      dir = next;
    }
    auto ef = std::make_unique<Node>();
    ef->fid = f.path.back();
    ef->content = f.content;
    ef->parent = dir;
    dir->children.push_back(std::move(ef));
  }
  // Needed even on a new card: it points current_df_ at the finished tree, and select()
  // dereferences that pointer.
  reset();
}

DnieCard::~DnieCard() {
  end_session();
  cleanse(config_.chip_key.d);
}

void DnieCard::add_handler(std::uint8_t ins, Handler handler) { handlers_[ins] = std::move(handler); }

void DnieCard::on_power_event(PowerEvent) { reset(); }

// Forgets the selection, waiting answer, checked certificates, half-done authentication and
// sessions. The file tree, handlers_ and the authentications_ count stay.
void DnieCard::reset() {
  current_df_ = root_.get();
  current_ef_ = nullptr;
  pending_.clear();
  dst_.reset();
  verified_.clear();
  terminal_.reset();
  // Wiped before clear(), which by itself need not overwrite the bytes.
  cleanse(kicc_);
  rnd_ifd_.clear();
  kicc_.clear();
  rnd_icc_.clear();
  end_session();
}

// Drops the running session as well as one agreed but not yet started, wiping the keys of both.
// Does nothing harmful when there is none.
void DnieCard::end_session() {
  for (auto* s : {&session_, &next_session_}) {
    if (*s) {
      cleanse((*s)->kenc);
      cleanse((*s)->kmac);
      s->reset();
    }
  }
  authenticated_.clear();
  next_authenticated_.clear();
}

std::string DnieCard::status() const {
  std::string ifd = authenticated_.empty() ? "-" : to_hex(authenticated_);
  // Spaces are taken out of the hex so that the reference stays one word in the status line.
  ifd.erase(std::remove(ifd.begin(), ifd.end(), ' '), ifd.end());
  return "sm=" + std::to_string(session_.has_value()) + " ifd=" + ifd +
         " authentications=" + std::to_string(authentications_);
}

// ---- transport level: T=0 chaining and secure messaging -------------------------------------

Bytes DnieCard::respond(ByteView command) {
  if (command.size() < 4) return sw::kWrongLength;
  const std::uint8_t cla = command[0];
  // Both bits must be set: class 0C counts as protected, 04 does not.
  const bool protected_command = (cla & 0x0C) == 0x0C;
  // Plain GET RESPONSE is served before pending_ is cleared and before the session check below.
  // Otherwise it would throw away the answer it asks for, and fetching a protected answer would
  // end the session.
  if (command[1] == 0xC0 && !protected_command) {
    Apdu get;
    get.le = command.size() == 5 ? (command[4] == 0 ? 256 : command[4]) : 256;
    return get_response(get);
  }
  // Any other command gives up what is left of the previous answer.
  pending_.clear();

  if (protected_command) {
    if (!session_) return sw::kSmObjectsWrong;
    std::optional<Apdu> apdu = unwrap_command(command);
    // One command that fails its checks ends the session, so the terminal has to authenticate
    // again.
    if (!apdu) {
      end_session();
      return sw::kSmObjectsWrong;
    }
    Bytes answer = wrap_response(execute(*apdu));
    // EXTERNAL AUTHENTICATE succeeded inside a session: its answer went out under the old
    // keys, everything after it uses the new ones.
    start_next_session();
    return chain(std::move(answer));  // protected commands carry no Le: T=0 answers 61xx
  }

  if (session_) {
    // A plain command ends the session; the card insists on a fresh authentication.
    end_session();
    return sw::kSmObjectsWrong;
  }
  Apdu apdu{cla, command[1], command[2], command[3], {}, std::nullopt, false};
  bool case3 = false;
  if (command.size() == 5) {
    apdu.le = command[4] == 0 ? 256 : command[4];
  } else if (command.size() > 5) {
    const std::size_t lc = command[4];
    // With Lc 2, seven bytes mean no Le and eight mean that the last byte is Le. Other sizes are
    // refused.
    if (lc == 0 || command.size() < 5 + lc || command.size() > 6 + lc) return sw::kWrongLength;
    apdu.data.assign(command.begin() + 5, command.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
    if (command.size() == 6 + lc) {
      apdu.le = command.back() == 0 ? 256 : command.back();
    } else {
      case3 = true;
    }
  }
  Bytes answer = execute(apdu);
  start_next_session();
  // Without Le the reader has not asked for data, so an answer that carries some is held back and
  // announced with 61xx. With Le it goes out directly.
  if ((case3 || (!apdu.le && command.size() == 4)) && answer.size() > 2) return chain(std::move(answer));
  return answer;
}

void DnieCard::start_next_session() {
  if (!next_session_) return;
  // Moved out first because end_session() also wipes next_session_ and next_authenticated_.
  Session next = std::move(*next_session_);
  Bytes who = std::move(next_authenticated_);
  end_session();
  session_ = std::move(next);
  authenticated_ = std::move(who);
}

// Keeps data and status together in pending_ and answers only with the amount. 61 00 stands for
// 256 bytes or more; a bare status word is passed through.
Bytes DnieCard::chain(Bytes response) {
  if (response.size() <= 2) return response;
  pending_ = std::move(response);
  const std::size_t available = pending_.size() - 2;
  return {0x61, static_cast<std::uint8_t>(available >= 256 ? 0 : available)};
}

Bytes DnieCard::get_response(const Apdu& apdu) {
  if (pending_.size() <= 2) {
    pending_.clear();
    return sw::kNotAllowed;
  }
  const std::size_t available = pending_.size() - 2;
  // With 300 data bytes waiting, Le 256 returns 256 of them and then 61 2C, for the 44 left.
  const std::size_t n = std::min(*apdu.le, available);
  Bytes out = first(pending_, n);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  if (pending_.size() > 2) {
    const std::size_t left = pending_.size() - 2;
    out.insert(out.end(), {0x61, static_cast<std::uint8_t>(left >= 256 ? 0 : left)});
  } else {
    // The last piece takes the original status word with it, which stayed at the end of pending_
    // until now.
    out.insert(out.end(), pending_.begin(), pending_.end());
    pending_.clear();
  }
  return out;
}

// Checks and decrypts a protected command. Returns nothing on any fault, and the caller then
// closes the session. The MAC is checked before anything is decrypted.
std::optional<Apdu> DnieCard::unwrap_command(ByteView command) {
  Session& s = *session_;
  // The counter steps before every command and again before every answer, so both sides must count
  // alike. Starting at n, the command uses n+1 and its answer n+2.
  increment(s.ssc);
  if (command.size() < 5 || command.size() != 5u + command[4]) return std::nullopt;
  ByteView objects = command.subspan(5);
  std::optional<Tlv> cryptogram, le, mac;
  // Accepts cryptogram (87), Le (97) and MAC (8E) in this order, each at most once and nothing
  // else. The first two are optional.
  while (!objects.empty()) {
    auto t = read_tlv(objects);
    if (!t) return std::nullopt;
    if (t->tag == 0x87 && !cryptogram && !le && !mac) {
      cryptogram = t;
    } else if (t->tag == 0x97 && !le && !mac) {
      le = t;
    } else if (t->tag == 0x8E && !mac) {
      mac = t;
    } else {
      return std::nullopt;
    }
  }
  if (!mac || mac->value.size() != 8 || (le && le->value.size() != 1)) return std::nullopt;

  // The MAC covers the counter, the padded four header bytes and the objects with their tags and
  // lengths. The objects get padding of their own only when there are some.
  Bytes input = concat({s.ssc, pad(command.first(4))});
  if (cryptogram || le) {
    if (cryptogram) input = concat({input, cryptogram->element});
    if (le) input = concat({input, le->element});
    input = pad(input);
  }
  const Block expected = aes_cmac(s.kmac, input);
  // Only the first eight bytes of the CMAC are sent; the length check above ensures that the
  // received value has exactly eight.
  if (!std::equal(mac->value.begin(), mac->value.end(), expected.begin())) return std::nullopt;

  // Clearing the secure messaging bits turns class 0C into 00, so the commands need not know how
  // they arrived.
  Apdu apdu{static_cast<std::uint8_t>(command[0] & ~0x0C), command[1], command[2], command[3],
            {}, std::nullopt, true};
  if (cryptogram) {
    const ByteView v = cryptogram->value;
    // A leading 01 and then whole 16-byte blocks: 17 or 33 bytes pass, 32 do not.
    if (v.size() < 17 || v[0] != 0x01 || (v.size() - 1) % 16 != 0) return std::nullopt;
    // The IV is the encrypted counter, so the same data encrypts differently in each message.
    const Block iv = aes_block(s.kenc, s.ssc);
    Bytes plain = aes_cbc(s.kenc, iv, v.subspan(1), false);
    auto data = unpad(plain);
    cleanse(plain);
    if (!data || data->empty()) return std::nullopt;
    apdu.data = std::move(*data);
  }
  if (le) apdu.le = le->value[0] == 0 ? 256 : le->value[0];
  return apdu;
}

// Needs a running session and a response of at least the two status bytes. The data, if any, is
// encrypted, and the MAC covers counter, cryptogram and status.
Bytes DnieCard::wrap_response(ByteView response) {
  Session& s = *session_;
  increment(s.ssc);
  const ByteView data = response.first(response.size() - 2);
  Bytes cryptogram;
  if (!data.empty()) {
    const Block iv = aes_block(s.kenc, s.ssc);
    cryptogram = tlv(0x87, concat({Bytes{0x01}, aes_cbc(s.kenc, iv, pad(data), true)}));
  }
  const Bytes status = tlv(0x99, response.last(2));
  const Block mac = aes_cmac(s.kmac, pad(concat({s.ssc, cryptogram, status})));
  // The outer status is 90 00 even when the command failed; the real one travels under the MAC,
  // for example as 99 02 6A 82.
  return concat({cryptogram, status, Bytes{0x8E, 0x08}, ByteView(mac).first(8), sw::kOk});
}

// ---- commands -------------------------------------------------------------------------------

Bytes DnieCard::execute(const Apdu& apdu) {
  // A handler can replace a built-in command, or return nothing to let it through.
  if (auto h = handlers_.find(apdu.ins); h != handlers_.end()) {
    Bytes reply = h->second(apdu, *this);
    if (!reply.empty()) return reply;
  }
  if (apdu.cla == 0x90 && apdu.ins == 0xB8) {
    // Le must match the length exactly; otherwise 6C tells the reader which value to repeat the
    // command with. A missing Le also counts as a mismatch.
    if (apdu.le != config_.chip_info.size()) {
      return {0x6C, static_cast<std::uint8_t>(config_.chip_info.size())};
    }
    return with_sw(config_.chip_info, sw::kOk);
  }
  if (apdu.cla != 0x00) return sw::kClaNotSupported;
  switch (apdu.ins) {
    case 0xA4: return select(apdu);
    case 0xB0: return read_binary(apdu);
    case 0x22: return manage_security_environment(apdu);
    case 0x2A:
      if (apdu.p1 == 0x00 && apdu.p2 == 0xAE) return verify_certificate(apdu);
      return sw::kWrongParameters;
    case 0x88: return internal_authenticate(apdu);
    case 0x84: return get_challenge(apdu);
    case 0x82: return external_authenticate(apdu);
    case 0xC0: return sw::kNotAllowed;  // nothing is ever pending inside a session
    default: return sw::kInsNotSupported;
  }
}

Bytes DnieCard::select(const Apdu& apdu) {
  if (apdu.p1 != 0x00 || (apdu.p2 != 0x00 && apdu.p2 != 0x0C) || apdu.data.size() != 2) {
    return sw::kWrongParameters;
  }
  const std::uint16_t fid = static_cast<std::uint16_t>(apdu.data[0] << 8 | apdu.data[1]);
  Node* found = nullptr;
  if (fid == kMasterFile) {
    found = root_.get();
  } else {
    found = current_df_->child(fid);
    // Search order: children of the current directory, then its siblings and the files beside it,
    // then the children of the master file. With equal ids the nearest wins.
    if (!found && current_df_->parent) found = current_df_->parent->child(fid);
    if (!found) found = root_->child(fid);
  }
  if (!found) return sw::kNotFound;
  if (found->is_df) {
    current_df_ = found;
    current_ef_ = nullptr;
  } else {
    // Selecting a file also moves to its directory, so the next relative search starts there.
    current_df_ = found->parent;
    current_ef_ = found;
  }
  if (apdu.p2 == 0x0C) return sw::kOk;
  const std::size_t size = found->is_df ? 0 : found->content.size();
  const Bytes descriptor{static_cast<std::uint8_t>(found->is_df ? 0x38 : 0x01),
                         static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid),
                         static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size),
                         0x01, 0x00, 0x00, 0x00, 0x00};
  // The ten descriptor bytes become 6F 0C 85 0A and the descriptor. A directory reports size 0.
  return with_sw(tlv(0x6F, tlv(0x85, descriptor)), sw::kOk);
}

Bytes DnieCard::read_binary(const Apdu& apdu) {
  // The top bit of P1 does not belong to the offset, which therefore ends at 7FFF.
  if (apdu.p1 & 0x80) return sw::kWrongParameters;
  if (!current_ef_) return sw::kNoCurrentEf;
  if (!apdu.le) return sw::kWrongLength;
  const std::size_t offset = static_cast<std::size_t>(apdu.p1) << 8 | apdu.p2;
  const Bytes& content = current_ef_->content;
  if (offset >= content.size()) return sw::kOffsetOutside;
  const std::size_t available = content.size() - offset;
  const std::size_t n = std::min(*apdu.le, available);
  const Bytes data(content.begin() + static_cast<std::ptrdiff_t>(offset),
                   content.begin() + static_cast<std::ptrdiff_t>(offset + n));
  // A read past the end returns what there is with 62 82: offset 01 20 (288) in a 300-byte file
  // with Le 16 gives 12 bytes.
  return with_sw(data, n < *apdu.le ? sw::kEndOfFile : sw::kOk);
}

Bytes DnieCard::manage_security_environment(const Apdu& apdu) {
  ByteView in = apdu.data;
  std::map<unsigned, Bytes> objects;
  while (!in.empty()) {
    auto t = read_tlv(in);
    if (!t) return sw::kWrongData;
    // A repeated tag overwrites the earlier value and counts once in the size checks below.
    objects[t->tag].assign(t->value.begin(), t->value.end());
  }
  if (apdu.p1 == 0x81 && apdu.p2 == 0xB6) {  // SET DST: the key that checks certificates
    auto ref = objects.find(0x83);
    if (ref == objects.end() || objects.size() != 1) return sw::kWrongData;
    if (ref->second == kRootReference) {
      // The name stored is root_chr, not the two-byte reference, because verify_certificate()
      // compares it with the issuer named in the certificate.
      dst_ = Key{config_.terminal_root, config_.root_chr};
      return sw::kOk;
    }
    // Only keys from certificates already checked can be chosen, which is how a chain grows from
    // the root down to the terminal.
    auto key = verified_.find(ref->second);
    if (key == verified_.end()) return sw::kReferenceNotFound;
    dst_ = Key{key->second, ref->second};
    return sw::kOk;
  }
  if (apdu.p1 == 0xC1 && apdu.p2 == 0xA4) {  // SET AT: the terminal to authenticate
    auto chr = objects.find(0x83);
    auto ref = objects.find(0x84);
    auto alg = objects.find(0x80);
    // At least eight bytes of holder reference are required because internal_authenticate() reads
    // its last eight.
    if (chr == objects.end() || ref == objects.end() || alg == objects.end() || objects.size() != 3 ||
        chr->second.size() < 8) {
      return sw::kWrongData;
    }
    if (ref->second != kChipKeyReference || alg->second != kAuthAlgorithm) return sw::kWrongData;
    auto key = verified_.find(chr->second);
    if (key == verified_.end()) return sw::kReferenceNotFound;
    terminal_ = Key{key->second, chr->second};
    // Dropping the values of an earlier exchange forces a new INTERNAL AUTHENTICATE for this
    // terminal: external_authenticate() refuses an empty kicc_.
    rnd_ifd_.clear();
    cleanse(kicc_);
    kicc_.clear();
    return sw::kOk;
  }
  return sw::kWrongParameters;
}

Bytes DnieCard::verify_certificate(const Apdu& apdu) {
  if (!dst_) return sw::kNotAllowed;
  ByteView in = apdu.data;
  auto outer = read_tlv(in);
  if (!outer || outer->tag != 0x7F21 || !in.empty()) return sw::kWrongData;
  ByteView body = outer->value;
  auto sig = read_tlv(body);
  auto rem = read_tlv(body);
  auto car = read_tlv(body);
  if (!sig || !rem || !car || !body.empty() || sig->tag != 0x5F37 || rem->tag != 0x5F38 ||
      car->tag != 0x42) {
    return sw::kWrongData;
  }
  const RsaKey& signer = dst_->key;
  const std::size_t k = signer.size();
  // The issuer must be the holder of the chosen key. The minimum of 23 leaves room for 6A, one
  // message byte, the 20-byte hash and BC.
  if (!std::equal(car->value.begin(), car->value.end(), dst_->name.begin(), dst_->name.end()) ||
      sig->value.size() != k || k < 23) {
    return sw::kWrongData;
  }
  auto block = rsa_public(signer, sig->value);
  if (!block || block->front() != 0x6A || block->back() != 0xBC) return sw::kWrongData;
  // With a 128-byte key the block is 6A, 106 message bytes (1 to 106), the hash (107 to 126) and
  // BC. The rest of the message comes from the remainder object.
  const Bytes message = concat({ByteView(*block).subspan(1, k - 22), rem->value});
  const auto hash = sha1(message);
  if (!std::equal(hash.begin(), hash.end(), block->begin() + static_cast<std::ptrdiff_t>(k - 21))) {
    return sw::kWrongData;
  }

  // 41 | CAR | length CHR | modulus length (2) modulus | exponent length exponent | ...
  ByteView m = message;
  // The issuer outside the signature must equal the one inside it, which also fixes its length at
  // eight bytes.
  if (m.size() < 10 || m[0] != 0x41 || !std::equal(m.begin() + 1, m.begin() + 9, car->value.begin(),
                                                    car->value.end())) {
    return sw::kWrongData;
  }
  std::size_t at = 9;
  // Reads the next n bytes or nothing. `at` never passes the end, so the subtraction cannot wrap.
  // In the chain below, one failed read makes all later ones fail too.
  auto take = [&](std::size_t n) -> std::optional<Bytes> {
    if (m.size() - at < n) return std::nullopt;
    Bytes out(m.begin() + static_cast<std::ptrdiff_t>(at), m.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return out;
  };
  auto chr_len = take(1);
  auto chr = chr_len ? take((*chr_len)[0]) : std::nullopt;
  auto n_len = chr ? take(2) : std::nullopt;
  auto n = n_len ? take(static_cast<std::size_t>((*n_len)[0] << 8 | (*n_len)[1])) : std::nullopt;
  auto e_len = n ? take(1) : std::nullopt;
  auto e = e_len ? take((*e_len)[0]) : std::nullopt;
  if (!e || chr->empty() || n->empty() || e->empty()) return sw::kWrongData;
  // Stored by holder, replacing an older key of the same name; the private part stays empty. The
  // key is not selected by this: MSE has to name it.
  verified_[*chr] = RsaKey{std::move(*n), std::move(*e), {}};
  return sw::kOk;
}

Bytes DnieCard::internal_authenticate(const Apdu& apdu) {
  if (apdu.p1 != 0 || apdu.p2 != 0) return sw::kWrongParameters;
  if (!terminal_) return sw::kNotAllowed;
  if (apdu.data.size() != 16) return sw::kWrongLength;
  const ByteView rnd_ifd = ByteView(apdu.data).first(8);
  const ByteView sn_ifd = ByteView(apdu.data).subspan(8);
  // The terminal must give the last eight bytes of the holder reference chosen with MSE SET AT as
  // its serial number.
  if (!std::equal(sn_ifd.begin(), sn_ifd.end(), terminal_->name.end() - 8)) return sw::kWrongData;

  const RsaKey& chip = config_.chip_key;
  const std::size_t k = chip.size();
  // The padding fills what 6A, the 32-byte key half, the 32-byte hash and the trailer leave over:
  // 62 bytes for a 128-byte key.
  Bytes prnd1(k - 66), kicc(32);
  random_(prnd1.data(), prnd1.size());
  random_(kicc.data(), kicc.size());
  const auto hash = sha256(concat({prnd1, kicc, rnd_ifd, sn_ifd}));
  Bytes block = concat({Bytes{0x6A}, prnd1, kicc, hash, Bytes{config_.internal_auth_trailer}});
  auto sig = rsa_private(chip, block);
  cleanse(block);
  if (!sig) return sw::kWrongData;
  auto other = complement(chip, *sig);
  // Of the signature and its complement the smaller is sent. It is at most half the chip's
  // modulus, so it fits below a terminal modulus of the same bit length.
  const Bytes& sig_min = less(*other, *sig) ? *other : *sig;
  auto answer = rsa_public(terminal_->key, sig_min);
  if (!answer) return sw::kWrongData;
  // Stored only now that the answer exists; an earlier failure leaves the previous values in
  // place.
  rnd_ifd_.assign(rnd_ifd.begin(), rnd_ifd.end());
  cleanse(kicc_);
  kicc_ = std::move(kicc);
  return with_sw(*answer, sw::kOk);
}

Bytes DnieCard::get_challenge(const Apdu& apdu) {
  if (apdu.p1 != 0 || apdu.p2 != 0) return sw::kWrongParameters;
  if (apdu.le != 8) return {0x6C, 0x08};
  rnd_icc_.assign(8, 0);
  random_(rnd_icc_.data(), rnd_icc_.size());
  return with_sw(rnd_icc_, sw::kOk);
}

Bytes DnieCard::external_authenticate(const Apdu& apdu) {
  if (apdu.p1 != 0 || apdu.p2 != 0) return sw::kWrongParameters;
  // Needs MSE SET AT, then INTERNAL AUTHENTICATE, and a challenge that is still unused.
  if (!terminal_ || kicc_.empty() || rnd_icc_.empty()) return sw::kNotAllowed;
  const Bytes rnd_icc = std::exchange(rnd_icc_, {});  // a challenge answers once
  const RsaKey& chip = config_.chip_key;
  const RsaKey& ifd = terminal_->key;
  const std::size_t k = ifd.size();
  // Equal key sizes let the output of one RSA step feed the next. From 67 bytes up, at least one
  // byte of padding remains in the block.
  if (apdu.data.size() != chip.size() || chip.size() != k || k < 67) return sw::kAuthFailed;

  // Undoes the terminal's steps in reverse: first the encryption to the chip, then the terminal's
  // signature.
  auto sig_min = rsa_private(chip, apdu.data);
  if (!sig_min) return sw::kAuthFailed;
  auto block = rsa_public(ifd, *sig_min);
  if (!block) return sw::kAuthFailed;
  // The terminal may have sent the complement of its signature, which opens to the complement of
  // the block. If the 6A and BC marks are missing, the other form is tried once.
  if (block->front() != 0x6A || block->back() != 0xBC) block = complement(ifd, *block);
  if (!block || block->front() != 0x6A || block->back() != 0xBC) return sw::kAuthFailed;

  Bytes sn_icc = concat({Bytes{0x00}, config_.chip_info});
  const ByteView b = *block;
  // With 128-byte keys: padding in bytes 1 to 62, the terminal's key half in 63 to 94, the hash in
  // 95 to 126.
  const ByteView prnd2 = b.subspan(1, k - 66);
  const ByteView kifd = b.subspan(k - 65, 32);
  const ByteView hash = b.subspan(k - 33, 32);
  // The hash includes this card's challenge and serial number, so an answer made for another card
  // or an earlier challenge does not match.
  const auto expected = sha256(concat({prnd2, kifd, rnd_icc, sn_icc}));
  if (!std::equal(hash.begin(), hash.end(), expected.begin())) {
    cleanse(*block);
    return sw::kAuthFailed;
  }

  // Both halves enter the key, so neither side fixes it alone. `kifd` is a view into the block,
  // which is why the block is wiped only after this line.
  Bytes key = xor_bytes(kifd, kicc_);
  cleanse(*block);
  // The trailing 1 or 2 gives two separate keys from one secret; 16 bytes of each hash are kept.
  auto k_enc = sha256(concat({key, Bytes{0, 0, 0, 1}}));
  auto k_mac = sha256(concat({key, Bytes{0, 0, 0, 2}}));
  cleanse(key);
  Session next{first(k_enc, 16), first(k_mac, 16), {}};
  // The counter starts as the card's challenge followed by the terminal's, eight bytes each.
  std::copy(rnd_icc.begin(), rnd_icc.end(), next.ssc.begin());
  std::copy(rnd_ifd_.begin(), rnd_ifd_.end(), next.ssc.begin() + 8);
  // Only parked here: respond() starts it after wrapping this answer under the old keys.
  next_session_ = std::move(next);
  next_authenticated_ = terminal_->name;
  ++authentications_;
  cleanse(kicc_);
  kicc_.clear();
  // With terminal_ and kicc_ gone, another authentication has to begin again at MSE SET AT.
  terminal_.reset();
  return sw::kOk;
}

}  // namespace virtual_card::dnie
