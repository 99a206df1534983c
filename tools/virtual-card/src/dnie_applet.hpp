#pragma once
// The DNIe's user side: the PKCS#15 files with the holder's certificates, the PIN with its
// counter (VERIFY with and without data), and signatures (MSE SET of the signature template,
// PSO COMPUTE DIGITAL SIGNATURE) with the holder's RSA keys.
//
// It sees plain commands. The layer in front of it (device authentication and secure
// messaging) tells it which terminal key set opened the current channel: the PIN is taken
// only on a PIN channel, signatures are made only on a USER channel, and the holder's files
// are read only inside a secure channel. One verification allows exactly one signature.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "file_system.hpp"
#include "responder.hpp"
#include "user_profile.hpp"

namespace virtual_card {

enum class ChannelKind { Plain, User, Pin };

class DnieApplet final : public Responder {
 public:
  explicit DnieApplet(UserProfile profile);
  static std::expected<DnieApplet, std::string> load(const std::string& dir);

  Bytes respond(ByteView command) override;
  void on_power_event(PowerEvent event) override;

  // Set by the secure-messaging layer after each device authentication, and back to Plain
  // when the channel ends.
  void set_channel(ChannelKind kind) { channel_ = kind; }
  ChannelKind channel() const { return channel_; }
  // The file tree, for the layer in front to add its own files (component certificates).
  FileSystem& files() { return files_; }

  const UserProfile& profile() const { return profile_; }
  unsigned tries() const { return tries_; }
  bool verified() const { return verified_; }
  unsigned signatures() const { return signatures_; }

 private:
  Bytes verify(ByteView command);
  Bytes manage_security_environment(ByteView command);
  Bytes compute_signature(ByteView command);
  void wipe_volatile();

  UserProfile profile_;
  FileSystem files_;
  ChannelKind channel_ = ChannelKind::Plain;
  unsigned tries_;
  bool verified_ = false;
  std::optional<std::uint8_t> key_;  // 01 authentication, 02 signing
  unsigned signatures_ = 0;
};

}  // namespace virtual_card
