// Random sequences of C interface calls with random arguments on a simulated card: every call
// must return one of the documented codes, fill its result only on success, and never end the
// process whatever lengths and pointers it is given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dnie.h"

namespace {

// Decodes the fuzzer's bytes into choices. Reading past the end gives 0 and bytes returns what is
// left, so decoding cannot fail: asking for 31 bytes with 5 remaining yields 5. Callers must
// therefore use the vector's size, not the number they asked for.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  bool done() const { return pos >= size; }
  std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    std::vector<std::uint8_t> out;
    while (n-- > 0 && pos < size) out.push_back(data[pos++]);
    return out;
  }
};

// Relies on DNIE_OK being the lowest code and DNIE_ERR_LOCK_BROKEN the highest. A code added
// beyond either end would trap here until the range is widened.
void check_code(DnieResultCode code) {
  if (code < DNIE_OK || code > DNIE_ERR_LOCK_BROKEN) __builtin_trap();
}

// A length the caller claims: mostly the real one, sometimes one no buffer could have. The
// library must refuse those from the length alone.
std::size_t claimed(Input& in, std::size_t real) {
  // Six of the eight values keep the real length, and so does exhausted input, which reads as 0.
  // For 20 real bytes, 7 claims 67108884.
  switch (in.byte() & 7) {
    case 6: return SIZE_MAX;
    case 7: return (std::size_t{1} << 26) + real;  // 64 MiB more than there is
    default: return real;
  }
}

// A pointer to the caller's bytes, or NULL.
const std::uint8_t* pointer(const std::vector<std::uint8_t>& v, std::uint8_t how) {
  // NULL needs both bits 4 and 5 of how. An empty vector's data() may itself be null, so a static
  // byte stands in and NULL comes only from this choice.
  if ((how & 0x30) == 0x30) return nullptr;
  static const std::uint8_t empty = 0;
  return v.empty() ? &empty : v.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  // The scenario: a name from the fuzzer, or none.
  const std::uint8_t n = in.byte();
  std::string name;
  for (std::uint8_t i = 0; i < (n & 15); ++i) name.push_back(static_cast<char>(in.byte()));
  static const char* const scenarios[] = {"ready", "v3", "pin-2", "pin-1", "blocked",
                                          "expired", "no-card", "no-reader", "unsupported"};
  // Bit 7 selects the fuzzer's name and wins over bit 6, which selects from the list: 0x41 is 65,
  // and 65 % 9 = 2 gives "pin-2". With neither bit set the scenario is NULL.
  const char* scenario = (n & 0x80) ? name.c_str() : (n & 0x40) ? scenarios[n % 9] : nullptr;
  DnieHandle* handle = nullptr;
  const DnieResultCode opened = dnie_open_mock(scenario, &handle);
  check_code(opened);
  if ((opened == DNIE_OK) != (handle != nullptr)) __builtin_trap();

  // A failed open does not end the run: handle is then null, and each call below must report an
  // error.
  for (int step = 0; step < 32 && !in.done(); ++step) {
    const std::uint8_t op = in.byte();
    const std::uint8_t how = in.byte();
    // The bits of how are shared out: 0 is the key kind, 1 and 2 the owner, 3 a NULL result
    // pointer, 4 and 5 NULL data, 6 a kind read from the input, and 7 a NULL handle.
    DnieHandle* h = (how & 0x80) ? nullptr : handle;
    // The signed cast lets negative kinds through as well: byte 0xFF becomes -1.
    const std::int32_t kind = (how & 0x40) ? static_cast<std::int8_t>(in.byte()) : (how & 1);
    const std::uint64_t owner = (how >> 1) & 3;
    DnieResultCode code = DNIE_OK;
    switch (op % 10) {
      case 0: {
        DnieCardStatus status{};
        code = dnie_status(h, (how & 8) ? nullptr : &status);
        // The reader's pointer and length must agree: both empty or both set.
        if (code == DNIE_OK && (status.reader == nullptr) != (status.reader_len == 0)) __builtin_trap();
        dnie_card_status_free(&status);
        break;
      }
      case 1: {
        DnieCertificate cert{};
        code = dnie_certificate(h, kind, (how & 8) ? nullptr : &cert);
        if (code != DNIE_OK && cert.der != nullptr) __builtin_trap();
        dnie_certificate_free(&cert);
        break;
      }
      case 2: {
        // The starting value is above 3, so a success that never wrote the count traps below,
        // including one reported for a NULL result pointer.
        std::uint8_t attempts = 0xEE;
        code = dnie_pin_attempts(h, (how & 8) ? nullptr : &attempts);
        if (code == DNIE_OK && attempts > 3) __builtin_trap();
        break;
      }
      case 3:
      case 4: {
        const auto pin = in.bytes(in.byte() & 31);
        const std::size_t len = claimed(in, pin.size());
        std::uint8_t attempts = 0xEE;
        code = op % 10 == 3
                   ? dnie_verify_pin(h, pointer(pin, how), len, (how & 8) ? nullptr : &attempts)
                   : dnie_verify_pin_remember(h, pointer(pin, how), len, owner,
                                              (how & 8) ? nullptr : &attempts);
        // A false length must be refused with one of these two codes, since acting on it would
        // read beyond the vector.
        if (len != pin.size() && code != DNIE_ERR_INVALID_PIN_FORMAT &&
            code != DNIE_ERR_INVALID_ARGUMENT)
          __builtin_trap();
        break;
      }
      case 5:
      case 6: {
        const auto digest = in.bytes(in.byte());
        const std::size_t len = claimed(in, digest.size());
        DnieBuffer out{};
        code = op % 10 == 5
                   ? dnie_sign(h, kind, pointer(digest, how), len, (how & 8) ? nullptr : &out)
                   : dnie_sign_remembered(h, pointer(digest, how), len, owner,
                                          (how & 8) ? nullptr : &out);
        if (len != digest.size() && code != DNIE_ERR_INVALID_DIGEST_INFO &&
            code != DNIE_ERR_INVALID_ARGUMENT)
          __builtin_trap();
        // out starts zeroed, so success without a signature traps, as does success with a NULL
        // result pointer.
        if (code == DNIE_OK && (out.ptr == nullptr || out.len == 0)) __builtin_trap();
        dnie_buffer_free(&out);
        break;
      }
      case 7:
      case 8: {
        const std::uint32_t alg = in.byte() % 4;
        const auto hash = in.bytes(in.byte() & 127);
        const std::size_t len = claimed(in, hash.size());
        DnieBuffer out{};
        code = op % 10 == 7 ? dnie_sign_hash(h, kind, alg, pointer(hash, how), len,
                                             (how & 8) ? nullptr : &out)
                            : dnie_sign_hash_remembered(h, alg, pointer(hash, how), len, owner,
                                                        (how & 8) ? nullptr : &out);
        if (len != hash.size() && code != DNIE_ERR_INVALID_DIGEST_INFO &&
            code != DNIE_ERR_INVALID_ARGUMENT)
          __builtin_trap();
        dnie_buffer_free(&out);
        break;
      }
      default:
        code = dnie_forget_pin(h, owner);
        break;
    }
    check_code(code);
    // No operation may succeed without a handle, forgetting a PIN included.
    if (h == nullptr && code == DNIE_OK) __builtin_trap();
  }
  // Also reached with a null handle when the open failed.
  dnie_close(handle);
  return 0;
}
