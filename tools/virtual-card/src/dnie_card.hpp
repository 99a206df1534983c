#pragma once
// A simulated DNIe at the APDU level: T=0 response chaining (61xx and GET RESPONSE), the
// file system, device authentication from the card's side (GET CHIP INFO, component
// certificate files, MSE SET DST / PSO VERIFY CERTIFICATE for the terminal's card-verifiable
// certificates, MSE SET AT, INTERNAL and EXTERNAL AUTHENTICATE, GET CHALLENGE) and secure
// messaging with the keys it agrees on.
//
// Further commands (PIN, signatures, ...) plug in with add_handler; they see plain APDUs,
// with secure messaging already removed.
//
// Terminal certificates (outer tag 7F 21) are ISO/IEC 9796-2 signatures with message
// recovery and SHA-1: 7F21 { 5F37 signature, 5F38 remainder, 42 CAR }. The recovered block
// is 6A || M1 || SHA-1(M1 || remainder) || BC and the message M = M1 || remainder is
//   41 | CAR (8) | length | CHR | modulus length (2) | modulus | exponent length | exponent | any
// The test PKI writes them (pki/test_pki.hpp).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "dnie_config.hpp"
#include "dnie_crypto.hpp"
#include "responder.hpp"

namespace virtual_card::dnie {

// A plain command as the card's commands see it.
struct Apdu {
  std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  Bytes data;
  std::optional<std::size_t> le;  // 1..256 (a Le byte of 00 is 256)
  bool secure = false;            // arrived under secure messaging
};

// Status words the card uses.
namespace sw {
inline const Bytes kOk{0x90, 0x00};
inline const Bytes kEndOfFile{0x62, 0x82};
inline const Bytes kAuthFailed{0x63, 0x00};
inline const Bytes kWrongLength{0x67, 0x00};
inline const Bytes kNotAllowed{0x69, 0x85};
inline const Bytes kNoCurrentEf{0x69, 0x86};
inline const Bytes kSmObjectsWrong{0x69, 0x88};
inline const Bytes kWrongData{0x6A, 0x80};
inline const Bytes kNotFound{0x6A, 0x82};
inline const Bytes kWrongParameters{0x6A, 0x86};
inline const Bytes kReferenceNotFound{0x6A, 0x88};
inline const Bytes kOffsetOutside{0x6B, 0x00};
inline const Bytes kInsNotSupported{0x6D, 0x00};
inline const Bytes kClaNotSupported{0x6E, 0x00};
}  // namespace sw

class DnieCard final : public Responder {
 public:
  explicit DnieCard(DnieConfig config, RandomFill random = system_random());
  ~DnieCard() override;

  Bytes respond(ByteView command) override;
  void on_power_event(PowerEvent event) override;
  // "sm=<0|1> ifd=<holder reference of the authenticated terminal, or -> authentications=<n>"
  std::string status() const override;

  // Answers every plain command with this INS (checked before the built-in commands).
  // The reply is data followed by SW1 SW2; an empty reply leaves the command to the card's
  // own commands.
  using Handler = std::function<Bytes(const Apdu&, DnieCard&)>;
  void add_handler(std::uint8_t ins, Handler handler);

  bool secure_messaging() const { return session_.has_value(); }
  // Holder reference of the terminal of the current session; empty without one.
  const Bytes& authenticated_terminal() const { return authenticated_; }
  const DnieConfig& config() const { return config_; }

 private:
  struct Node;
  struct Session {
    Bytes kenc, kmac;
    Block ssc;
  };
  struct Key {
    RsaKey key;
    Bytes name;
  };

  void reset();
  Bytes execute(const Apdu& apdu);
  Bytes chain(Bytes response);
  Bytes get_response(const Apdu& apdu);
  std::optional<Apdu> unwrap_command(ByteView command);
  Bytes wrap_response(ByteView response);
  void end_session();
  void start_next_session();

  Bytes select(const Apdu& apdu);
  Bytes read_binary(const Apdu& apdu);
  Bytes manage_security_environment(const Apdu& apdu);
  Bytes verify_certificate(const Apdu& apdu);
  Bytes internal_authenticate(const Apdu& apdu);
  Bytes get_challenge(const Apdu& apdu);
  Bytes external_authenticate(const Apdu& apdu);

  DnieConfig config_;
  RandomFill random_;
  std::unique_ptr<Node> root_;
  std::map<std::uint8_t, Handler> handlers_;

  // Volatile state, gone at every power event.
  Node* current_df_ = nullptr;
  Node* current_ef_ = nullptr;
  Bytes pending_;                        // answer waiting for GET RESPONSE
  std::optional<Key> dst_;               // key that checks the next certificate
  std::map<Bytes, RsaKey> verified_;     // keys of certificates checked so far, by holder
  std::optional<Key> terminal_;          // MSE SET AT: the terminal being authenticated
  Bytes rnd_ifd_, kicc_, rnd_icc_;
  std::optional<Session> session_;
  std::optional<Session> next_session_;  // agreed by EXTERNAL AUTHENTICATE, used after its answer
  Bytes authenticated_, next_authenticated_;
  unsigned authentications_ = 0;
};

}  // namespace virtual_card::dnie
