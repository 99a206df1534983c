#include "tk/keychain.hpp"

namespace tk {

TokenKeychainItem::~TokenKeychainItem() = default;

TokenKeychainCertificate::TokenKeychainCertificate(std::shared_ptr<const Certificate> certificate, ObjectID object_id)
    : TokenKeychainItem(std::move(object_id)), certificate_(std::move(certificate)) {}

std::shared_ptr<TokenKeychainCertificate> TokenKeychainCertificate::create(
    std::shared_ptr<const Certificate> certificate, ObjectID object_id) {
  if (!certificate) return nullptr;
  return std::make_shared<TokenKeychainCertificate>(std::move(certificate), std::move(object_id));
}

TokenKeychainKey::TokenKeychainKey(std::shared_ptr<const Certificate> certificate, ObjectID object_id)
    : TokenKeychainItem(std::move(object_id)), certificate_(std::move(certificate)) {}

std::shared_ptr<TokenKeychainKey> TokenKeychainKey::create(std::shared_ptr<const Certificate> certificate,
                                                           ObjectID object_id) {
  if (!certificate) return nullptr;
  return std::make_shared<TokenKeychainKey>(std::move(certificate), std::move(object_id));
}

void TokenKeychainContents::fill(std::vector<std::shared_ptr<TokenKeychainItem>> items) {
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
}

std::vector<std::shared_ptr<TokenKeychainItem>> TokenKeychainContents::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::shared_ptr<TokenKeychainKey> TokenKeychainContents::key(const ObjectID& object_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& item : items_) {
    if (item->object_id() != object_id) continue;
    if (auto key = std::dynamic_pointer_cast<TokenKeychainKey>(item)) return key;
  }
  return nullptr;
}

std::shared_ptr<TokenKeychainCertificate> TokenKeychainContents::certificate(const ObjectID& object_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& item : items_) {
    if (item->object_id() != object_id) continue;
    if (auto cert = std::dynamic_pointer_cast<TokenKeychainCertificate>(item)) return cert;
  }
  return nullptr;
}

}  // namespace tk
