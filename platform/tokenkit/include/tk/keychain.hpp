#pragma once
// The keychain items a token publishes: certificates and keys, each with an object
// identifier and a label; keys with capabilities and constraints keyed by operation.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tk/certificate.hpp"
#include "tk/export.hpp"
#include "tk/object.hpp"

namespace tk {

// Operations a key is used for; constraints are keyed by these numbers.
enum class TokenOperation : int {
  None = 0,
  ReadData = 1,
  SignData = 2,
  DecryptData = 3,
  PerformKeyExchange = 4,
};

class TK_API TokenKeychainItem {
 public:
  virtual ~TokenKeychainItem();
  const ObjectID& object_id() const { return object_id_; }
  const std::optional<std::string>& label() const { return label_; }
  void set_label(std::string label) { label_ = std::move(label); }

 protected:
  explicit TokenKeychainItem(ObjectID object_id) : object_id_(std::move(object_id)) {}

 private:
  ObjectID object_id_;
  std::optional<std::string> label_;
};

class TK_API TokenKeychainCertificate : public TokenKeychainItem {
 public:
  // Null when there is no certificate.
  static std::shared_ptr<TokenKeychainCertificate> create(std::shared_ptr<const Certificate> certificate,
                                                          ObjectID object_id);
  const std::shared_ptr<const Certificate>& certificate() const { return certificate_; }

  TokenKeychainCertificate(std::shared_ptr<const Certificate> certificate, ObjectID object_id);  // use create

 private:
  std::shared_ptr<const Certificate> certificate_;
};

class TK_API TokenKeychainKey : public TokenKeychainItem {
 public:
  // Null when there is no certificate (the key's public part comes from it).
  static std::shared_ptr<TokenKeychainKey> create(std::shared_ptr<const Certificate> certificate,
                                                  ObjectID object_id);
  const std::shared_ptr<const Certificate>& certificate() const { return certificate_; }

  bool can_sign = false;
  bool can_decrypt = false;
  bool can_perform_key_exchange = false;
  bool suitable_for_login = false;
  // Operation number (TokenOperation) -> the constraint an authentication must satisfy.
  std::map<int, Constraint> constraints;

  TokenKeychainKey(std::shared_ptr<const Certificate> certificate, ObjectID object_id);  // use create

 private:
  std::shared_ptr<const Certificate> certificate_;
};

// What a token publishes. Filled once by the token; read from any thread.
class TK_API TokenKeychainContents {
 public:
  void fill(std::vector<std::shared_ptr<TokenKeychainItem>> items);
  std::vector<std::shared_ptr<TokenKeychainItem>> items() const;
  std::shared_ptr<TokenKeychainKey> key(const ObjectID& object_id) const;
  std::shared_ptr<TokenKeychainCertificate> certificate(const ObjectID& object_id) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<TokenKeychainItem>> items_;
};

}  // namespace tk
