#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "tarnveil_metrics/metrics.hpp"

namespace tarnveil_desktop_lib::metrics::upload {

// One POST of the batch; true only for a final 2xx answer within the time-out.
bool post_batch(const Endpoint& endpoint, std::vector<nlohmann::json> captures);

// The detached task: post, and on success delete the records (results ignored).
void run(const Endpoint& endpoint, std::vector<nlohmann::json> captures,
         const std::vector<std::filesystem::path>& record_paths);

}  // namespace tarnveil_desktop_lib::metrics::upload
