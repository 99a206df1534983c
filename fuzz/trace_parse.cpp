// Trace texts come from files that anyone may hand to a test run or a tool.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dnie_core/trace.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dnie_core::trace;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto trace = Trace::parse(text);
  if (!trace) {
    const auto& e = trace.error();
    if (e.kind() == TraceError::Kind::Parse && e.line() == 0) __builtin_trap();
    return 0;
  }

  // A parsed trace replays in full, answering exactly what was recorded.
  auto replay = ReplayTransport::create(*trace);
  for (const Exchange& ex : trace->exchanges) {
    if (ex.command.empty() || ex.response.empty()) __builtin_trap();
    auto r = replay.transmit(ex.command);
    if (!r || *r != ex.response) __builtin_trap();
  }
  replay.assert_finished();

  // Whatever may be written reads back as the same trace and the same text.
  if (auto out = Trace::to_text(*trace)) {
    auto back = Trace::parse(*out);
    if (!back || *back != *trace) __builtin_trap();
    auto again = Trace::to_text(*back);
    if (!again || *again != *out) __builtin_trap();
  }
  return 0;
}
