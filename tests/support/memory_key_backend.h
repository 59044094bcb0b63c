#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm/keystore.h"

namespace tolm::test {

// A key store in memory, for code that reads or writes keys without a Secret Service. Failures
// can be set per account, and `hold()` makes every call wait until `release()`, as a store that
// does not answer would.
class MemoryKeyBackend final : public llm::KeyBackend {
 public:
  std::expected<std::string, llm::StoreError> read(const std::string& account) override {
    std::unique_lock lock(mu_);
    enter(lock, account);
    if (auto f = failure(account)) return std::unexpected(*f);
    auto it = keys_.find(account);
    if (it == keys_.end()) return std::unexpected(llm::StoreError::no_entry());
    return it->second;
  }
  std::expected<void, llm::StoreError> write(const std::string& account,
                                             const std::string& key) override {
    std::unique_lock lock(mu_);
    enter(lock, account);
    if (auto f = failure(account)) return std::unexpected(*f);
    keys_[account] = key;
    return {};
  }
  std::expected<void, llm::StoreError> remove(const std::string& account) override {
    std::unique_lock lock(mu_);
    enter(lock, account);
    if (auto f = failure(account)) return std::unexpected(*f);
    if (keys_.erase(account) == 0) return std::unexpected(llm::StoreError::no_entry());
    return {};
  }

  void put(const std::string& account, const std::string& key) {
    std::lock_guard lock(mu_);
    keys_[account] = key;
  }
  std::optional<std::string> get(const std::string& account) const {
    std::lock_guard lock(mu_);
    auto it = keys_.find(account);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }
  // Every later call on `account` fails with `error`.
  void fail(const std::string& account, llm::StoreError error) {
    std::lock_guard lock(mu_);
    failures_.insert_or_assign(account, std::move(error));
  }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // The accounts every call named, in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void enter(std::unique_lock<std::mutex>& lock, const std::string& account) {
    calls_.push_back(account);
    cv_.wait(lock, [&] { return !held_; });
  }
  std::optional<llm::StoreError> failure(const std::string& account) const {
    auto it = failures_.find(account);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::map<std::string, std::string> keys_;
  std::map<std::string, llm::StoreError> failures_;
  std::vector<std::string> calls_;
};

// Installs a backend for one test and puts the Secret Service back afterwards.
class ScopedKeyBackend {
 public:
  explicit ScopedKeyBackend(std::shared_ptr<llm::KeyBackend> backend) {
    llm::set_key_backend(std::move(backend));
  }
  ~ScopedKeyBackend() { llm::set_key_backend(nullptr); }
  ScopedKeyBackend(const ScopedKeyBackend&) = delete;
  ScopedKeyBackend& operator=(const ScopedKeyBackend&) = delete;
};

}  // namespace tolm::test
