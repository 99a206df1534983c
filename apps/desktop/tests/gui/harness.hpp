/*
 * Starts programs with folders of their own and drives a page in them over the WebDriver protocol.
 * A WebDriver object picks a loopback port, launches WebKitWebDriver on it as a Process, waits
 * until it answers and opens one session; later calls are HTTP requests under that session's
 * address. TempDir supplies the XDG variables for the child's environment, so it has to outlive
 * the processes that use its folders. A failed transfer comes back from http() as status 0, not as
 * an exception; opening the session and running a script turn a status other than 200 into one.
 */
#pragma once
// Processes, ports, folders and a small WebDriver client for the GUI suites.

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace gui {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Binding with port 0, left by the zeroed address, makes the kernel choose an unused port, and
// getsockname reads it back in network byte order. The socket is closed so that the program
// started next can bind the port itself.
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// A folder of its own for one test's runtime, data and cache, removed afterwards.
struct TempDir {
  testkit::TempDir dir{"tarnveil-gui"};
  // Members are initialised in the order they are declared, so dir has to stand above path.
  std::filesystem::path path = dir.path();
  std::map<std::string, std::string> env() const {
    return {{"XDG_RUNTIME_DIR", path.string()},
            {"XDG_DATA_HOME", (path / "data").string()},
            {"XDG_CACHE_HOME", (path / "cache").string()},
            {"XDG_CONFIG_HOME", (path / "config").string()}};
  }
};

// A child process, stopped (TERM, then KILL) when the object goes.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env) {
    std::vector<std::string> changes;
    for (const auto& [k, v] : extra_env) changes.push_back(k + "=" + v);
    child_ = testkit::Child::start(argv, testkit::environment_with(changes));
    if (child_.pid() < 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  pid_t pid() const { return child_.pid(); }
  // The exit status once it has ended, or none while it runs.
  std::optional<int> poll() {
    if (child_.running()) return std::nullopt;
    return child_.wait();
  }
  void stop() { child_.stop(2s); }

 private:
  testkit::Child child_;
};

// Status 0 means that no complete answer arrived, and body is then null. A body that is not JSON
// becomes a discarded value.
struct HttpAnswer {
  long status = 0;
  Json body;
};

inline HttpAnswer http(const std::string& method, const std::string& url,
                       const std::optional<Json>& body = std::nullopt, long timeout_s = 30) {
  CURL* c = curl_easy_init();
  // libcurl keeps only the pointer given as CURLOPT_POSTFIELDS, so payload has to live until the
  // transfer is over.
  std::string out, payload = body ? body->dump() : "";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (body) curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  // The plus sign turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning less than s * n would abort the transfer.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  HttpAnswer a;
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    a.body = Json::parse(out, nullptr, false);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return a;
}

// WebKitWebDriver on a port of its own, with one session on `program --automation`.
class WebDriver {
 public:
  WebDriver(const std::string& program, const TempDir& dir) : WebDriver(program, dir.env()) {}
  WebDriver(const std::string& program, const std::map<std::string, std::string>& env) : port_(free_port()) {
    driver_.emplace(std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)}, env);
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    // 200 tries with 25 ms between them give at least five seconds. Running out is not reported
    // here: the POST below then fails and throws "no session".
    for (int i = 0; i < 200; ++i) {
      if (http("GET", base_ + "/status", std::nullopt, 2).status == 200) break;
      std::this_thread::sleep_for(25ms);
    }
    Json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions", {{"binary", program}, {"args", {"--automation"}}}}}}}}};
    auto s = http("POST", base_ + "/session", caps, 60);
    if (s.status != 200) throw std::runtime_error("no session: " + s.body.dump());
    session_ = base_ + "/session/" + s.body["value"]["sessionId"].get<std::string>();
  }
  // The session is deleted while the driver still runs, because the driver has to take that
  // request.
  ~WebDriver() {
    if (!session_.empty()) http("DELETE", session_, std::nullopt, 10);
    driver_.reset();
  }
  // Runs `script` as a function body in the page; a returned promise is awaited.
  Json execute(const std::string& script, long timeout_s = 30) {
    auto r = http("POST", session_ + "/execute/sync", Json{{"script", script}, {"args", Json::array()}},
                  timeout_s);
    if (r.status != 200) throw std::runtime_error("execute failed: " + r.body.dump());
    return r.body["value"];
  }
  HttpAnswer navigate(const std::string& url) { return http("POST", session_ + "/url", Json{{"url", url}}, 5); }
  std::string current_url() { return http("GET", session_ + "/url").body["value"].get<std::string>(); }
  // The driver's process, whose child is the program it started.
  pid_t driver_pid() const { return driver_->pid(); }

 protected:
  const std::string& session() const { return session_; }

 private:
  int port_;
  std::string base_, session_;
  std::optional<Process> driver_;
};

}  // namespace gui
