#pragma once
// What the build step generates from the configuration and the web interface's output
// (gen_context); one generated file per page set, linked into the program.

#include <cstdint>
#include <span>
#include <string_view>

#include "shell/assets.hpp"

namespace tarnveil_desktop_lib::generated {

extern const shell::assets::AssetTable kAssets;
extern const std::span<const std::uint8_t> kIconRgba;  // 32 x 32 RGBA
extern const std::string_view kConfig;                 // the configuration, compact JSON

}  // namespace tarnveil_desktop_lib::generated
