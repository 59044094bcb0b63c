/*
 * Reads, stores and deletes provider API keys through a replaceable backend, checking each account
 * name against fixed size limits before the backend is called. A backend set with set_key_backend
 * replaces the Secret Service one, with the pointer guarded by a mutex. A provider's keys lie in
 * kKeySlotCount accounts, which read_credential_with_timeout reads on a separate pool up to a
 * deadline. A missing entry counts as no key on reads and as success on deletes.
 */
#include "llm/keystore.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <utility>

#include "base/rt.h"
#include "base/text.h"
#include "llm/providers.h"

namespace tolm::llm {

namespace {

// Limits of the stored credential, kept so that every build refuses the same keys.
constexpr std::size_t kMaxUserBytes = 513;
constexpr std::size_t kMaxTargetBytes = 32767;
// Measured in UTF-16 code units times two, not in UTF-8 bytes (see utf16_bytes).
constexpr std::size_t kMaxKeyUtf16Bytes = 2560;

// Credential reads that may be abandoned at their deadline run here, never on the shared
// blocking pool, so a hung store cannot take threads from model loads or capture starts.
constexpr std::size_t kCredentialReadThreads = 4;

std::mutex g_backend_mu;
std::shared_ptr<KeyBackend> g_backend;  // under g_backend_mu; null: the Secret Service

// Code points above 0xFFFF take a surrogate pair: "a€😀" is 1 + 1 + 2 = 4 units, so 8 bytes.
std::size_t utf16_bytes(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < s.size();) units += text::next_char(s, pos) > 0xFFFF ? 2 : 1;
  return units * 2;
}

bool blank(std::string_view key) {
  return text::trim(key).empty();
}

AppError keychain(std::string_view what, const StoreError& e) {
  return AppError::message(fmt::format("keychain {}: {}", what, e.text));
}

}  // namespace

// Slot 0 keeps the bare provider id, so ("p", 0) gives "p" and ("p", 2) gives "p#2".
std::string key_slot_account(std::string_view provider_id, std::uint64_t slot) {
  if (slot == 0) return std::string(provider_id);
  return fmt::format("{}#{}", provider_id, slot);
}

StoreError StoreError::no_entry() {
  return {Kind::NoEntry, "No matching entry found in secure storage"};
}
StoreError StoreError::no_access(std::string_view detail) {
  return {Kind::NoAccess, fmt::format("Couldn't access platform secure storage: {}", detail)};
}
StoreError StoreError::platform(std::string_view detail) {
  return {Kind::Platform, fmt::format("Platform secure storage failure: {}", detail)};
}
StoreError StoreError::bad_encoding() {
  return {Kind::BadEncoding, "Data is not UTF-8 encoded"};
}
StoreError StoreError::too_long(std::string_view attribute, std::size_t limit) {
  return {Kind::TooLong, fmt::format("Attribute '{}' is longer than platform limit of {} chars",
                                     attribute, limit)};
}

// The lock covers only the pointer read. With no override set, the default backend is obtained on
// every call, outside the lock.
std::shared_ptr<KeyBackend> key_backend() {
  {
    std::lock_guard lock(g_backend_mu);
    if (g_backend) return g_backend;
  }
  return secret_service_backend();
}

// Passing null sends later lookups back to the default backend.
void set_key_backend(std::shared_ptr<KeyBackend> backend) {
  std::lock_guard lock(g_backend_mu);
  g_backend = std::move(backend);
}

std::expected<CredentialEntry, StoreError> credential_entry_new(std::string_view account) {
  if (account.size() > kMaxUserBytes)
    return std::unexpected(StoreError::too_long("user", kMaxUserBytes));
  if (account.size() + 1 + kKeyService.size() > kMaxTargetBytes)
    return std::unexpected(StoreError::too_long("target", kMaxTargetBytes));
  return CredentialEntry{std::string(account)};
}

// Three outcomes: the key, an empty optional when the store has no entry, or an error for any
// other failure.
Result<std::optional<std::string>> read_api_key(KeyBackend& backend, std::string_view account) {
  auto entry = credential_entry_new(account);
  if (!entry) return std::unexpected(keychain("entry", entry.error()));
  auto key = backend.read(entry->account);
  if (key) return std::optional<std::string>(std::move(*key));
  if (key.error().kind == StoreError::Kind::NoEntry) return std::optional<std::string>();
  return std::unexpected(keychain("read", key.error()));
}

Result<void> store_api_key(KeyBackend& backend, std::string_view account, const std::string& key) {
  auto entry = credential_entry_new(account);
  if (!entry) return std::unexpected(keychain("entry", entry.error()));
  // Checked before the backend is touched, so an overlong key leaves any stored one in place.
  if (utf16_bytes(key) > kMaxKeyUtf16Bytes)
    return std::unexpected(
        keychain("store", StoreError::too_long("password encoded as UTF-16", kMaxKeyUtf16Bytes)));
  if (auto r = backend.write(entry->account, key); !r)
    return std::unexpected(keychain("store", r.error()));
  return {};
}

Result<void> delete_api_key(KeyBackend& backend, std::string_view account) {
  auto entry = credential_entry_new(account);
  if (!entry) return std::unexpected(keychain("entry", entry.error()));
  auto r = backend.remove(entry->account);
  // Deleting an entry that is not there succeeds, so a repeated delete does not fail.
  if (!r && r.error().kind != StoreError::Kind::NoEntry)
    return std::unexpected(keychain("delete", r.error()));
  return {};
}

Result<KeyList> read_key_slots_task(KeyBackend& backend, std::string_view provider_id) {
  KeyList keys;
  // Slots are read in order and empty or whitespace-only keys are skipped. A failed read of any
  // slot returns that error instead of the keys found so far.
  for (std::uint64_t slot = 0; slot < kKeySlotCount; ++slot) {
    auto key = TRY(read_api_key(backend, key_slot_account(provider_id, slot)));
    if (key && !blank(*key)) keys.push_back(std::move(*key));
  }
  return keys;
}

Result<KeyList> read_credential_with_timeout(std::string_view provider_id,
                                             std::chrono::milliseconds limit) {
  auto preset = find_provider(provider_id);
  // Unknown providers, and ones that need no key, yield an empty list without touching the store.
  if (!preset || !preset->needs_key) return KeyList{};
  // Created on the first call and shared by every later one; it is never destroyed.
  static rt::JobPool* pool = new rt::JobPool(kCredentialReadThreads);
  // The job owns what it reads with: it may outlive this call.
  auto job = pool->run(
      [backend = key_backend(), id = preset->id] { return read_key_slots_task(*backend, id); });
  try {
    auto done = rt::await_for(job, limit);
    // An empty result means the limit passed before the job finished.
    if (!done) return fail("credential store timed out");
    return std::move(*done);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace tolm::llm
