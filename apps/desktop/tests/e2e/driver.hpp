#pragma once
// The GUI suites' WebDriver client as the program's end-to-end suites use it: waits, elements,
// clicks, long page-side scripts, and the page's replies read back.

#include <chrono>
#include <string>
#include <thread>

#include "harness.hpp"

namespace e2e {

using gui::Json;
using namespace std::chrono_literals;

class Driver : public gui::WebDriver {
 public:
  using gui::WebDriver::WebDriver;
  Json execute(const std::string& script) { return gui::WebDriver::execute(script, http_timeout_s_); }
  // Polls `expr` until it is truthy (or `limit` passes); its last value.
  Json wait_for(const std::string& expr, std::chrono::seconds limit = 30s) {
    Json v;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      v = execute("return " + expr + ";");
      if (!v.is_null() && v != false && v != "") break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return v;
  }
  // How long one script may run (the driver's own limit is 30 s).
  void set_script_timeout(std::chrono::seconds limit) {
    auto r = gui::http("POST", session() + "/timeouts",
                       Json{{"script", std::chrono::milliseconds(limit).count()}});
    if (r.status != 200) throw std::runtime_error("timeouts refused: " + r.body.dump());
    http_timeout_s_ = static_cast<long>(limit.count()) + 30;
  }
  std::string element(const std::string& css) {
    auto r = gui::http("POST", session() + "/element", Json{{"using", "css selector"}, {"value", css}});
    if (r.status != 200) throw std::runtime_error("no element " + css + ": " + r.body.dump());
    return r.body["value"].begin().value().get<std::string>();
  }
  void click(const std::string& css) {
    auto r = gui::http("POST", session() + "/element/" + element(css) + "/click", Json::object());
    if (r.status != 200) throw std::runtime_error("click " + css + " failed: " + r.body.dump());
  }
  std::string text(const std::string& css) {
    auto r = gui::http("GET", session() + "/element/" + element(css) + "/text");
    return r.body["value"].is_string() ? r.body["value"].get<std::string>() : "";
  }

 private:
  long http_timeout_s_ = 120;
};

// A reply as the page received it, the text of a JSON object, read back (else what came).
inline Json reply_json(const Json& reply) {
  return reply.is_string() ? Json::parse(reply.get<std::string>(), nullptr, false) : reply;
}

}  // namespace e2e
