#pragma once
// Card transports for the file-reading tests: a scripted one that answers from a list, and a
// small card file system that answers SELECT, READ BINARY and GET RESPONSE.

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dnie_core/transport.hpp"
#include "test_bytes.hpp"

namespace dnie_core::test {

// Answers each command with the next scripted reply and records what was sent. A command
// after the script is used up is answered 6F 00 (and shows in `sent`).
class ScriptedTransport final : public transport::CardTransport {
 public:
  explicit ScriptedTransport(std::vector<Result<Bytes>> replies)
      : replies_(replies.begin(), replies.end()) {}

  Result<Bytes> transmit(ByteView command) override {
    sent.emplace_back(command.begin(), command.end());
    if (replies_.empty()) return h("6F00");
    Result<Bytes> next = std::move(replies_.front());
    replies_.pop_front();
    return next;
  }

  std::vector<std::string> sent_hex() const {
    std::vector<std::string> out;
    for (const Bytes& c : sent) out.push_back(hex(c));
    return out;
  }

  std::vector<Bytes> sent;

 private:
  std::deque<Result<Bytes>> replies_;
};

// Files are named by their path from the master file, as upper-case hex identifiers joined
// with '/', e.g. "3F00/5015/6004"; every proper prefix of a file's path is a directory.
// SELECT by name of the PKCS#15 application enters "3F00/5015".
class FakeCardFiles final : public transport::CardTransport {
 public:
  struct File {
    Bytes content;
    std::size_t fci_size;  // the size the FCI announces
  };

  void add_file(const std::string& path, Bytes content, std::optional<std::size_t> fci_size = {}) {
    const std::size_t size = fci_size.value_or(content.size());
    files_[path] = File{std::move(content), size};
  }

  // Answers with data are given as 61 xx first and handed out by GET RESPONSE.
  bool chain_replies = false;
  // Commands (hex) answered with this reply instead, once each.
  std::map<std::string, Bytes> override_once;
  // The transport fails the command with this index (0-based) with `fail_with`.
  std::optional<std::size_t> fail_at;
  Error fail_with = Error::NoCard;

  std::vector<Bytes> sent;

  std::vector<std::string> sent_hex() const {
    std::vector<std::string> out;
    for (const Bytes& c : sent) out.push_back(hex(c));
    return out;
  }
  std::size_t count_sent(std::uint8_t ins) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(sent, [&](const Bytes& c) { return c.size() > 1 && c[1] == ins; }));
  }

  Result<Bytes> transmit(ByteView command) override {
    sent.emplace_back(command.begin(), command.end());
    if (fail_at && *fail_at == sent.size() - 1) return std::unexpected(fail_with);
    if (auto o = override_once.find(hex(command)); o != override_once.end()) {
      Bytes reply = o->second;
      override_once.erase(o);
      return reply;
    }
    const Bytes c(command.begin(), command.end());
    if (c.size() == 5 && c[0] == 0x00 && c[1] == 0xC0) {
      if (!pending_ || pending_->size() != (c[4] == 0 ? 256u : c[4])) return h("6700");
      Bytes data = std::move(*pending_);
      pending_.reset();
      data.insert(data.end(), {0x90, 0x00});
      return data;
    }
    pending_.reset();
    if (c == h("00A404000CA000000063504B43532D3135")) {
      df_ = "3F00/5015";
      return ok({});
    }
    if (c.size() == 7 && c[0] == 0x00 && c[1] == 0xA4 && c[2] == 0x00 && c[4] == 0x02) {
      const std::string id = hex(ByteView(c).subspan(5, 2));
      if (id == "3F00") {
        df_ = "3F00";
        ef_.reset();
        return ok({});
      }
      const std::string child = df_ + "/" + id;
      if (auto f = files_.find(child); f != files_.end()) {
        ef_ = child;
        const std::size_t n = f->second.fci_size;
        return ok({0x6F, 0x07, 0x85, 0x05, 0x01, 0x00, 0x00, static_cast<std::uint8_t>(n >> 8),
                   static_cast<std::uint8_t>(n)});
      }
      for (const auto& [path, file] : files_) {
        if (path.starts_with(child + "/")) {
          df_ = child;
          ef_.reset();
          return ok({});
        }
      }
      return h("6A82");
    }
    if (c.size() == 5 && c[0] == 0x00 && c[1] == 0xB0) {
      if (!ef_) return h("6986");
      const Bytes& content = files_.at(*ef_).content;
      const std::size_t offset = static_cast<std::size_t>(c[2]) << 8 | c[3];
      const std::size_t le = c[4] == 0 ? 256 : c[4];
      if (offset >= content.size()) return h("6B00");
      const std::size_t n = std::min(le, content.size() - offset);
      Bytes data(content.begin() + static_cast<std::ptrdiff_t>(offset),
                 content.begin() + static_cast<std::ptrdiff_t>(offset + n));
      if (n < le) {
        data.insert(data.end(), {0x62, 0x82});
        return data;
      }
      return ok(std::move(data));
    }
    return h("6D00");
  }

 private:
  Bytes ok(Bytes data) {
    if (chain_replies && !data.empty()) {
      const auto n = static_cast<std::uint8_t>(data.size());
      pending_ = std::move(data);
      return Bytes{0x61, n};
    }
    data.insert(data.end(), {0x90, 0x00});
    return data;
  }

  std::map<std::string, File> files_;
  std::string df_ = "3F00";
  std::optional<std::string> ef_;
  std::optional<Bytes> pending_;
};

}  // namespace dnie_core::test
