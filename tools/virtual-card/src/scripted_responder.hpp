#pragma once
// Answers APDUs from a script of rules, one per line:
//
//   # comment
//   default 6D 00                     answer when no rule matches (this is the default)
//   00 A4 04 00 02 3F 00 => 90 00     exact command
//   00 B0 ?? ?? * => 01 02 90 00      ?? matches any one byte, a final * any rest
//   once 00 84 00 00 08 => 11 22 33 44 55 66 77 88 90 00
//                                     used for the first match only, then forgotten
//
// Rules are tried in order; the first that matches answers.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "responder.hpp"

namespace virtual_card {

struct ScriptRule {
  // One entry per pattern byte: the byte, or nothing for "??".
  std::vector<std::optional<std::uint8_t>> pattern;
  bool any_rest = false;
  bool once = false;
  Bytes response;

  bool matches(ByteView command) const;
};

struct Script {
  std::vector<ScriptRule> rules;
  Bytes fallback = {0x6D, 0x00};
};

// A message naming the line on failure.
std::expected<Script, std::string> parse_script(std::string_view text);

class ScriptedResponder final : public Responder {
 public:
  explicit ScriptedResponder(Script script) : script_(std::move(script)) {}
  Bytes respond(ByteView command) override;

 private:
  Script script_;
};

}  // namespace virtual_card
