#include "scripted_responder.hpp"

#include <sstream>

namespace virtual_card {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::expected<ScriptRule, std::string> parse_rule(std::string_view line) {
  ScriptRule rule;
  if (line.starts_with("once ")) {
    rule.once = true;
    line.remove_prefix(5);
  }
  auto arrow = line.find("=>");
  if (arrow == std::string_view::npos) return std::unexpected("expected 'command => response'");
  auto ws = words(line.substr(0, arrow));
  if (ws.empty()) return std::unexpected("empty command pattern");
  for (std::size_t i = 0; i < ws.size(); ++i) {
    if (ws[i] == "*") {
      if (i + 1 != ws.size()) return std::unexpected("'*' must come last");
      rule.any_rest = true;
    } else if (ws[i] == "??") {
      rule.pattern.push_back(std::nullopt);
    } else {
      auto b = parse_hex(ws[i]);
      if (!b) return std::unexpected("bad hex '" + std::string(ws[i]) + "'");
      for (auto x : *b) rule.pattern.push_back(x);
    }
  }
  auto response = parse_hex(trim(line.substr(arrow + 2)));
  if (!response || response->size() < 2) {
    return std::unexpected("the response must be hex with at least SW1 SW2");
  }
  rule.response = std::move(*response);
  return rule;
}

}  // namespace

bool ScriptRule::matches(ByteView command) const {
  if (command.size() < pattern.size()) return false;
  if (!any_rest && command.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] && *pattern[i] != command[i]) return false;
  }
  return true;
}

std::expected<Script, std::string> parse_script(std::string_view text) {
  Script script;
  std::size_t number = 0;
  std::istringstream in{std::string(text)};
  std::string raw;
  while (std::getline(in, raw)) {
    ++number;
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    auto fail = [&](const std::string& why) {
      return std::unexpected("line " + std::to_string(number) + ": " + why);
    };
    if (line.starts_with("default ")) {
      auto b = parse_hex(trim(line.substr(8)));
      if (!b || b->size() < 2) return fail("the default response must be hex with SW1 SW2");
      script.fallback = std::move(*b);
      continue;
    }
    auto rule = parse_rule(line);
    if (!rule) return fail(rule.error());
    script.rules.push_back(std::move(*rule));
  }
  return script;
}

Bytes ScriptedResponder::respond(ByteView command) {
  for (auto it = script_.rules.begin(); it != script_.rules.end(); ++it) {
    if (!it->matches(command)) continue;
    Bytes response = it->response;
    if (it->once) script_.rules.erase(it);
    return response;
  }
  return script_.fallback;
}

}  // namespace virtual_card
