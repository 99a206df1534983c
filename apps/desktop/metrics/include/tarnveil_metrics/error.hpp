#pragma once
// The errors the metrics commands answer with. The command layer turns an Error into its
// CommandError with code() and message() and no remaining-attempts value:
//   StateUnavailable -> {"code":"internal","message":"the metrics state is unavailable"}
//   SaveFailed       -> {"code":"metricsSaveFailed",
//                        "message":"could not save the metrics settings: <detail>"}

#include <string>
#include <string_view>

namespace tarnveil_desktop_lib::metrics {

enum class ErrorKind {
  StateUnavailable,  // the store lock was left broken by a holder that failed
  SaveFailed,        // "metrics.json" could not be written; detail says why
};

struct Error {
  ErrorKind kind;
  std::string detail;  // SaveFailed only: "no data folder" or the system's error text

  std::string_view code() const noexcept {
    return kind == ErrorKind::StateUnavailable ? "internal" : "metricsSaveFailed";
  }
  std::string message() const {
    return kind == ErrorKind::StateUnavailable
               ? std::string("the metrics state is unavailable")
               : "could not save the metrics settings: " + detail;
  }
  bool operator==(const Error&) const = default;
};

}  // namespace tarnveil_desktop_lib::metrics
