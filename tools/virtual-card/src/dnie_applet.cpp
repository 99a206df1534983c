/*
 * Answers the holder's commands: respond() checks length and class, offers the command to the file
 * system and then dispatches on INS. The handlers share state: verify() sets verified_ on a Pin
 * channel, manage_security_environment() sets key_ on a User channel, and compute_signature()
 * needs both. Because the PIN and the signature use different channels, verified_ has to survive a
 * change of channel.
 */
#include "dnie_applet.hpp"

#include <algorithm>

namespace virtual_card {

namespace {
Bytes sw(std::uint8_t a, std::uint8_t b) { return {a, b}; }
// The low nibble carries the count: two tries left gives 63 C2.
Bytes tries_left(unsigned n) { return sw(0x63, static_cast<std::uint8_t>(0xC0 | n)); }
}  // namespace

DnieApplet::DnieApplet(UserProfile profile) : profile_(std::move(profile)), tries_(profile_.tries) {
  profile_.install(files_);
}

std::expected<DnieApplet, std::string> DnieApplet::load(const std::string& dir) {
  auto profile = UserProfile::load(dir);
  if (!profile) return std::unexpected(profile.error());
  return DnieApplet(std::move(*profile));
}

// tries_ and signatures_ are left alone, so cutting the power does not give back PIN attempts.
void DnieApplet::wipe_volatile() {
  verified_ = false;
  key_.reset();
  channel_ = ChannelKind::Plain;
  files_.reset();
}

void DnieApplet::on_power_event(PowerEvent) { wipe_volatile(); }

Bytes DnieApplet::respond(ByteView c) {
  if (c.size() < 4) return sw(0x67, 0x00);
  if (c[0] != 0x00) return sw(0x6E, 0x00);
  if (auto r = files_.handle(c, channel_ != ChannelKind::Plain)) return *r;
  switch (c[1]) {
    case 0x20: return verify(c);
    case 0x22: return manage_security_environment(c);
    case 0x2A: return compute_signature(c);
    default: return sw(0x6D, 0x00);
  }
}

Bytes DnieApplet::verify(ByteView c) {
  if (c[2] != 0x00 || c[3] != 0x00) return sw(0x6A, 0x86);
  if (channel_ != ChannelKind::Pin) return sw(0x69, 0x82);
  if (c.size() == 4) {
    if (verified_) return sw(0x90, 0x00);
    return tries_left(tries_);
  }
  // Malformed lengths are refused before the PIN is compared, so they cost no try.
  if (c.size() < 5 || c.size() != 5u + c[4] || c[4] == 0) return sw(0x67, 0x00);
  if (tries_ == 0) return sw(0x69, 0x83);
  const ByteView given = c.subspan(5);
  const bool match = std::equal(given.begin(), given.end(), profile_.pin.begin(), profile_.pin.end());
  if (!match) {
    verified_ = false;
    // tries_ is at least 1 here because zero was refused above, so the unsigned counter cannot
    // wrap.
    --tries_;
    return tries_left(tries_);
  }
  tries_ = 3;
  verified_ = true;
  return sw(0x90, 0x00);
}

// 00 22 41 B6 04 84 02 01 xx: the key for the next signature.
Bytes DnieApplet::manage_security_environment(ByteView c) {
  if (c[2] != 0x41 || c[3] != 0xB6) return sw(0x6A, 0x86);
  if (channel_ != ChannelKind::User) return sw(0x69, 0x82);
  if (c.size() != 9 || c[4] != 0x04 || c[5] != 0x84 || c[6] != 0x02 || c[7] != 0x01) {
    return sw(0x6A, 0x80);
  }
  if (c[8] != 0x01 && c[8] != 0x02) return sw(0x6A, 0x88);
  key_ = c[8];
  return sw(0x90, 0x00);
}

// 00 2A 9E 9A Lc data: PKCS#1 v1.5 signature of the data (a DigestInfo) with the key chosen.
Bytes DnieApplet::compute_signature(ByteView c) {
  if (c[2] != 0x9E || c[3] != 0x9A) return sw(0x6A, 0x86);
  if (channel_ != ChannelKind::User || !verified_) return sw(0x69, 0x82);
  if (!key_) return sw(0x69, 0x85);
  // One byte after the data is accepted as Le and ignored: with Lc 51 the command may have 56 or
  // 57 bytes.
  if (c.size() < 6 || (c.size() != 5u + c[4] && c.size() != 6u + c[4]) || c[4] == 0) {
    return sw(0x67, 0x00);
  }
  const RsaKey& key = *key_ == 0x01 ? profile_.auth_key : profile_.sign_key;
  auto signature = key.sign_pkcs1(c.subspan(5, c[4]));
  // A failed signature leaves verified_ set; only a successful one uses it up. key_ stays chosen
  // either way.
  if (!signature) return sw(0x6A, 0x80);
  verified_ = false;  // the verification is spent
  ++signatures_;
  signature->push_back(0x90);
  signature->push_back(0x00);
  return *signature;
}

}  // namespace virtual_card
