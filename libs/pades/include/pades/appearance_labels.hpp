#pragma once

#include <string>

namespace pades::appearance {

// The four label texts of the visible signature.
struct AppearanceLabels {
  std::string signed_by = "Signed by";
  std::string date = "Date";
  std::string reason = "Reason";
  std::string location = "Location";

  // From the desktop's two labels; reason and location keep their defaults.
  static AppearanceLabels from_labels(std::string signed_by, std::string date) {
    AppearanceLabels l;
    l.signed_by = std::move(signed_by);
    l.date = std::move(date);
    return l;
  }
  friend bool operator==(const AppearanceLabels&, const AppearanceLabels&) = default;
};

}  // namespace pades::appearance
