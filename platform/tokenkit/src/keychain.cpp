/*
 * Holds a token's published certificates and keys and finds them by object identifier. The create
 * functions refuse a missing certificate, which the constructors do not check. The list is guarded
 * by one mutex, and what is handed out is shared pointers, so items outlive a later fill.
 */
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

// Replaces the whole list; nothing is merged with earlier items.
void TokenKeychainContents::fill(std::vector<std::shared_ptr<TokenKeychainItem>> items) {
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
}

std::vector<std::shared_ptr<TokenKeychainItem>> TokenKeychainContents::items() const {
  std::lock_guard lock(mutex_);
  // Copies the list but not the items, so callers iterate without the lock while sharing the same
  // objects.
  return items_;
}

namespace {

// The first item of kind T with this identifier.
template <class T>
std::shared_ptr<T> find(const std::vector<std::shared_ptr<TokenKeychainItem>>& items, const ObjectID& object_id) {
  for (const auto& item : items) {
    if (item->object_id() != object_id) continue;
    // A certificate and a key may share an identifier. When a key is wanted and the certificate
    // comes first, the cast fails and the search goes on.
    if (auto found = std::dynamic_pointer_cast<T>(item)) return found;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<TokenKeychainKey> TokenKeychainContents::key(const ObjectID& object_id) const {
  std::lock_guard lock(mutex_);
  return find<TokenKeychainKey>(items_, object_id);
}

std::shared_ptr<TokenKeychainCertificate> TokenKeychainContents::certificate(const ObjectID& object_id) const {
  std::lock_guard lock(mutex_);
  return find<TokenKeychainCertificate>(items_, object_id);
}

}  // namespace tk
