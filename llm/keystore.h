#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// API keys of the chat providers, five slots per provider, in the platform's secure storage and
// nowhere else. Every call may block inside the store: run them on a blocking pool only.
namespace tolm::llm {

inline constexpr std::string_view kKeyService = "Tolm";
// The detail of a "no access" error when no Secret Service is installed at all.
inline constexpr std::string_view kNoSecretService =
    "no Secret Service is installed (Debian package gnome-keyring)";
inline constexpr std::size_t kKeySlotCount = 5;

// Account name of a slot: the provider id for slot 0, "id#n" for slot n.
std::string key_slot_account(std::string_view provider_id, std::uint64_t slot);

// A failure of the store, with the text the page sees inside "keychain …: {}".
struct StoreError {
  enum class Kind { NoEntry, NoAccess, Platform, BadEncoding, TooLong };
  Kind kind;
  std::string text;

  static StoreError no_entry();
  static StoreError no_access(std::string_view detail);
  static StoreError platform(std::string_view detail);
  static StoreError bad_encoding();
  static StoreError too_long(std::string_view attribute, std::size_t limit);
};

// The platform store behind the key store: one secret per account of service `kKeyService`.
// Implementations report a missing secret as `NoEntry`.
class KeyBackend {
 public:
  virtual ~KeyBackend() = default;
  virtual std::expected<std::string, StoreError> read(const std::string& account) = 0;
  // Replaces the account's secret.
  virtual std::expected<void, StoreError> write(const std::string& account,
                                                const std::string& key) = 0;
  virtual std::expected<void, StoreError> remove(const std::string& account) = 0;
};

// The Secret Service over libsecret.
std::shared_ptr<KeyBackend> secret_service_backend();

// The backend every key operation uses: the Secret Service unless another was installed.
std::shared_ptr<KeyBackend> key_backend();
// Installs `backend` (tests); nullptr goes back to the Secret Service.
void set_key_backend(std::shared_ptr<KeyBackend> backend);

// An account checked against the store's name limits; no call into the store.
struct CredentialEntry {
  std::string account;
};
std::expected<CredentialEntry, StoreError> credential_entry_new(std::string_view account);

// The key of an account exactly as stored, none when the slot is empty. Errors read
// "keychain entry: {}" or "keychain read: {}".
Result<std::optional<std::string>> read_api_key(KeyBackend& backend, std::string_view account);
// "keychain entry: {}" or "keychain store: {}"; the key must already be trimmed.
Result<void> store_api_key(KeyBackend& backend, std::string_view account, const std::string& key);
// An empty slot counts as deleted. "keychain entry: {}" or "keychain delete: {}".
Result<void> delete_api_key(KeyBackend& backend, std::string_view account);

// The non-blank keys of slots 0 to 4 in order, untrimmed; the first error ends the read and
// its text is the result.
using KeyList = std::vector<std::string>;
Result<KeyList> read_key_slots_task(KeyBackend& backend, std::string_view provider_id);

inline constexpr std::chrono::seconds kCredentialReadLimit{5};

// All usable keys of a provider, waiting at most `limit` for the store ("credential store timed
// out"); a provider that is unknown or needs no key gives an empty list without touching the
// store. The read runs on a small pool of its own and goes on after a time-out; its result is
// then dropped.
Result<KeyList> read_credential_with_timeout(
    std::string_view provider_id, std::chrono::milliseconds limit = kCredentialReadLimit);

}  // namespace tolm::llm
