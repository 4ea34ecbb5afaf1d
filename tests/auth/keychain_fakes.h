// A keychain for the tests that forwards to the real Secret Service, records
// every query, and refuses the calls a test chooses with a status of its
// choice, as a locked or unavailable keychain would.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/keychain_storage.h"

namespace varnel::auth::test {

class InterceptingKeychain final : public KeychainItemCalls {
 public:
  explicit InterceptingKeychain(std::string schemaName)
      : real_(KeychainItemCalls::secretService(std::move(schemaName))) {}

  // Writes (add and update) and deletions answer `status` without reaching
  // the Secret Service; none: they go through.
  void refuseWrites(std::optional<platform::keychain::OSStatus> status) {
    const std::lock_guard lock(mutex_);
    refuseWrites_ = status;
  }
  void refuseDeletes(std::optional<platform::keychain::OSStatus> status) {
    const std::lock_guard lock(mutex_);
    refuseDeletes_ = status;
  }
  std::vector<platform::keychain::Query> queries() const {
    const std::lock_guard lock(mutex_);
    return queries_;
  }

  platform::keychain::CopyMatchingResult copyMatching(
      const platform::keychain::Query& query) const override {
    record(query);
    return real_->copyMatching(query);
  }
  platform::keychain::OSStatus update(const platform::keychain::Query& query,
                                      const platform::keychain::Query& attributes) const override {
    record(query);
    if (const auto status = refusal(refuseWrites_)) return *status;
    return real_->update(query, attributes);
  }
  platform::keychain::OSStatus add(const platform::keychain::Query& attributes) const override {
    record(attributes);
    if (const auto status = refusal(refuseWrites_)) return *status;
    return real_->add(attributes);
  }
  platform::keychain::OSStatus deleteItems(const platform::keychain::Query& query) const override {
    record(query);
    if (const auto status = refusal(refuseDeletes_)) return *status;
    return real_->deleteItems(query);
  }

 private:
  void record(const platform::keychain::Query& query) const {
    const std::lock_guard lock(mutex_);
    queries_.push_back(query);
  }
  std::optional<platform::keychain::OSStatus> refusal(
      const std::optional<platform::keychain::OSStatus>& setting) const {
    const std::lock_guard lock(mutex_);
    return setting;
  }

  std::shared_ptr<KeychainItemCalls> real_;
  mutable std::mutex mutex_;
  mutable std::vector<platform::keychain::Query> queries_;
  std::optional<platform::keychain::OSStatus> refuseWrites_;
  std::optional<platform::keychain::OSStatus> refuseDeletes_;
};

}  // namespace varnel::auth::test
