#pragma once
// The card side of the vpcd connection. While the card is inserted the link keeps a
// TCP connection to vpcd and serves its frames; removing the card closes it, which
// vpcd reports to pcscd as the card leaving the reader.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "card.hpp"

namespace virtual_card {

class VpcdLink {
 public:
  VpcdLink(Card& card, std::string host, std::uint16_t port, bool inserted);
  ~VpcdLink();  // stops the thread and closes the connection
  VpcdLink(const VpcdLink&) = delete;
  VpcdLink& operator=(const VpcdLink&) = delete;

  // Returns once the connection is closed.
  void remove();
  // Returns at once; the connection is made in the background, retried until vpcd listens.
  void insert();
  bool inserted() const;
  bool connected() const;

 private:
  void run();
  void serve(int fd);
  void wake();

  Card& card_;
  std::string host_;
  std::uint16_t port_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool inserted_;
  bool connected_ = false;
  bool stopping_ = false;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread thread_;
};

}  // namespace virtual_card
