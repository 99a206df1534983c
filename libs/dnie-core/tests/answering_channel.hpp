#pragma once
// What a fake session channel does whoever answers its commands: it stays open until an
// exchange fails, and is in a transaction or not as its opener says. No test framework here:
// the fuzz targets use it too.

#include "dnie_core/session.hpp"

namespace dnie_core::test {

class AnsweringChannel : public session::Channel {
 public:
  explicit AnsweringChannel(bool in_tx) : in_tx_(in_tx) {}

  Result<Bytes> transmit(ByteView command) final {
    if (!open_) return std::unexpected(Error::ChannelLost);
    auto r = answer(command);
    if (!r) open_ = false;
    return r;
  }
  bool is_open() const noexcept final { return open_; }
  bool in_transaction() const noexcept final { return in_tx_; }
  Result<void> begin_transaction() final {
    in_tx_ = true;
    return {};
  }
  void end_transaction() noexcept final { in_tx_ = false; }

  void set_in_tx(bool v) { in_tx_ = v; }

 protected:
  // The card's answer to one command; an error closes the channel.
  virtual Result<Bytes> answer(ByteView command) = 0;

 private:
  bool in_tx_;
  bool open_ = true;
};

}  // namespace dnie_core::test
