#pragma once
// The Sign tab's commands: pick a PDF and learn its pages, sign it into a new file chosen in
// the save dialog, and open or reveal the last signed copy.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "keychain_signer/keychain_signer.hpp"
#include "ovek/guarded.hpp"
#include "pades/error.hpp"
#include "pades/types.hpp"
#include "shell/dialogs.hpp"

namespace tarnveil_desktop_lib::signing {

struct RectDto {
  float x = 0, y = 0, width = 0, height = 0;
};
struct SignatureLabelsDto {
  std::string signed_by;
  std::string date;
};
struct SignPdfRequest {
  std::string path;
  std::uint32_t page = 0;
  RectDto rect;
  std::string suggested_name;
  SignatureLabelsDto labels;
};

// Reads the "request" argument: an object with every key (unknown keys ignored), or an array
// of the values in key order. The error is the reader's own message.
std::expected<SignPdfRequest, std::string> read_request(const commands::Json& json);

// The path of the last signed copy, in memory only.
using LastSignedPdf = ovek::Guarded<std::optional<std::filesystem::path>>;

// What the bodies reach outside themselves; the defaults are the system's.
struct Services {
  shell::FileDialogs* dialogs = nullptr;
  std::function<std::expected<std::vector<keychain_signer::SigningIdentity>, keychain_signer::Error>()>
      signing_identities;
  std::function<std::int64_t()> now;
  // Opens a file with the desktop's default application; shows it in the file manager (its
  // outcome comes later, on the event loop).
  using Opened = std::expected<void, std::string>;
  std::function<Opened(const std::filesystem::path&)> open_file;
  std::function<void(const std::filesystem::path&, std::function<void(Opened)>)> reveal_file;
};
Services system_services(shell::FileDialogs* dialogs);

// A dialog cancelled is none (JSON null).
using MaybeJson = commands::CommandResult<std::optional<commands::Json>>;

MaybeJson pick_pdf(const Services& services);
MaybeJson sign_pdf(const Services& services, LastSignedPdf& last, const SignPdfRequest& request);
commands::CommandResult<void> open_signed_pdf(const Services& services, LastSignedPdf& last);
// Answers through `done`, at once when nothing qualifies, else once the file manager answered.
void reveal_signed_pdf(const Services& services, LastSignedPdf& last,
                       std::function<void(commands::CommandResult<void>)> done);

// The pieces.
commands::CommandResult<std::vector<std::uint8_t>> read_pdf(const std::filesystem::path& path);
commands::CommandResult<commands::Json> describe_pdf(const std::filesystem::path& path,
                                                     const std::vector<std::uint8_t>& bytes);
commands::CommandResult<void> validate_request(const std::vector<std::uint8_t>& bytes, std::uint32_t page,
                                               const RectDto& rect);
bool same_file(const std::filesystem::path& source, const std::filesystem::path& target);
commands::CommandError pades_error(const pades::Error& error);
std::string file_name(const std::filesystem::path& path);
std::string folder_name(const std::filesystem::path& path);
// Writes `bytes` to a new file beside `target` and renames it over `target`, so a failure
// leaves an existing file as it was.
std::expected<void, std::string> write_replacing(const std::filesystem::path& target,
                                                 const std::vector<std::uint8_t>& bytes);

}  // namespace tarnveil_desktop_lib::signing
