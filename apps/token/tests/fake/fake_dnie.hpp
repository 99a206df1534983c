#pragma once
// A test double of the C interface: the sixteen dnie_ functions, linked instead of
// libdnie_ffi.a. Each call's result is scripted here, and every call, argument, release
// and close is recorded so that tests can see how the caller used the interface.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dnie.h"

namespace fake_dnie {

using Bytes = std::vector<std::uint8_t>;

struct Script {
  std::int32_t open_code = 0;
  bool open_without_handle = false;  // code 0 with *out left NULL

  std::int32_t status_code = 0;
  std::uint32_t state = DNIE_STATE_DNIE;
  std::uint32_t version = 4;
  Bytes reader;

  std::map<std::int32_t, std::int32_t> certificate_code;  // by kind; absent = 0
  std::map<std::int32_t, Bytes> certificate_der;          // by kind

  std::int32_t attempts_code = 0;
  std::uint8_t attempts = 3;

  std::int32_t verify_code = 0;
  std::uint8_t verify_attempts = 3;  // written to the out-parameter on 0, 6 and 7 only

  std::int32_t sign_code = 0;
  Bytes signature = {0x5A, 0x01, 0x02};

  std::int32_t forget_code = 0;
};

struct Record {
  std::vector<std::string> calls;  // function names in call order, the _free ones included
  bool outputs_zero_on_entry = true;
  int open_calls = 0;
  std::optional<std::string> scenario;  // the name given to dnie_open_mock
  bool scenario_was_null = false;
  std::map<int, int> closes;            // handle id -> dnie_close calls
  int handles_made = 0;
  int live_buffers = 0;                 // allocated by the fake and not yet freed
  int bad_frees = 0;                    // a _free of a buffer the fake did not hand out
  std::int32_t kind = -1;
  std::uint32_t alg = 99;
  std::uint64_t owner = 0;
  Bytes data;                           // the bytes of the last sign call
  Bytes pin;                            // the bytes of the last verify call
  const std::uint8_t* pin_pointer = nullptr;
  std::uint64_t remember_owner = 0;
  std::vector<std::uint64_t> forgotten;
  bool attempts_out_given = false;
};

// The script and the record of the process (tests are single-threaded over the fake).
Script& script();
Record& record();
void reset();

// A self-signed RSA certificate's DER, made with OpenSSL (common name as given).
Bytes make_certificate(const std::string& common_name);

}  // namespace fake_dnie
