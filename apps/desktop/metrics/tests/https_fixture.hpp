#pragma once
// A local HTTPS server for the upload tests (tests/https_server.py), with a CA and a
// server certificate for 127.0.0.1 made by OpenSSL at test time, and a task runner that
// lets a test wait for the detached uploads it caused.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "temp_home.hpp"
#include "testkit/process.hpp"

namespace metrics_test {

// A CA and a certificate for 127.0.0.1 signed by it; removed with the object.
class TestPki {
 public:
  TestPki() : dir_(folder_.path()) {
    const std::string d = dir_.string();
    write_file(dir_ / "server.ext",
               "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n");
    const std::string script =
        "set -e; cd '" + d + "';"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        " -days 2 -subj '/CN=Metrics Test CA' -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null;"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
        " -subj '/CN=127.0.0.1' 2>/dev/null;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile server.ext 2>/dev/null";
    ok_ = std::system(("sh -c \"" + script + "\" </dev/null").c_str()) == 0;
  }
  bool ok() const { return ok_; }
  fs::path ca() const { return dir_ / "ca.pem"; }
  fs::path cert() const { return dir_ / "server.pem"; }
  fs::path key() const { return dir_ / "server.key"; }

 private:
  testkit::TempDir folder_{"tarnveil-pki"};
  fs::path dir_;
  bool ok_ = false;
};

// One server process with its own port and log; stopped with the object.
class HttpsServer {
 public:
  HttpsServer(const TestPki& pki, const nlohmann::json& routes) : log_(log_dir_.file("log")) {
    testkit::write_file(log_, "");
    std::string line;
    server_ = testkit::Child::start_reading_line(
        {"/usr/bin/python3", TARNVEIL_TEST_SERVER, "--cert", pki.cert().string(), "--key", pki.key().string(),
         "--routes", routes.dump(), "--log", log_.string()},
        line);
    port_ = std::atoi(line.c_str());
  }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return "https://" + host() + path; }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_file(log_));
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  testkit::TempDir log_dir_{"tarnveil-https-log"};
  fs::path log_;
  testkit::Child server_;
  int port_ = 0;
};

// A port on which nothing listens (bound, then released).
inline int closed_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Runs each task on its own thread; wait() joins them all.
class TaskRunner {
 public:
  ~TaskRunner() { wait(); }
  std::function<void(std::function<void()>)> spawner() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      ++started_;
      threads_.emplace_back(std::move(task));
    };
  }
  void wait() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  int started_ = 0;
};

inline std::string header(const nlohmann::json& request, const std::string& name) {
  for (const auto& h : request["headers"]) {
    if (h[0] == name) return h[1];
  }
  return {};
}

inline bool has_header(const nlohmann::json& request, const std::string& name) {
  for (const auto& h : request["headers"]) {
    if (h[0] == name) return true;
  }
  return false;
}

}  // namespace metrics_test
