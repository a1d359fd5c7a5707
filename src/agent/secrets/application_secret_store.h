// The agent's store of application secret values. Plans carry only references (name, scope,
// version); the values arrive once, on secret pipes, and are kept in the login keychain, one item
// per application, scope, name and version, to be handed back whenever a later operation needs
// them. A version is immutable: once stored it keeps its bytes for good.
//
// Storing is all-or-nothing together with the caller's commit step (the journal's record of the
// operation): either the commit succeeded and every value is stored, or the items this call wrote
// are deleted again. Items that existed before a call are never deleted. Only a crash between a
// write and the end of a rollback, or a rollback that itself fails (atomicRollbackFailed), can
// leave an item that no operation refers to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/keychain/keychain.h"
#include "shared/foundation/error.h"
#include "shared/foundation/secret_bytes.h"
#include "shared/plan/secret_reference.h"

namespace tavrin {

/// Secret name to value bytes.
using RuntimeApplicationSecretValues = std::map<std::string, corvel::SecretBytes>;

/// The values of a resolve: build values first, then runtime values.
struct RuntimeResolvedApplicationSecrets {
  RuntimeApplicationSecretValues build;
  RuntimeApplicationSecretValues runtime;

  /// Overwrites every value with zeros, then empties the map.
  static void zeroize(RuntimeApplicationSecretValues& values);
};

/// Every failure of the store: an agent error with the message as description and the code under
/// "runtime_error_code", no failure reason or recovery suggestion. Equal when of the same case and
/// keychain status.
class RuntimeApplicationSecretStoreError : public corvel::DomainError {
 public:
  enum class Case {
    keychainReadFailed,
    keychainWriteFailed,
    keychainDeleteFailed,
    invalidRequest,
    immutableVersionConflict,
    missingValue,
    atomicRollbackFailed,
  };

  explicit RuntimeApplicationSecretStoreError(
      Case errorCase, std::optional<corvel::keychain::OSStatus> status = std::nullopt);

  Case errorCase() const { return case_; }
  /// The keychain's status for the three keychain cases.
  const std::optional<corvel::keychain::OSStatus>& status() const { return status_; }

  bool operator==(const RuntimeApplicationSecretStoreError& other) const {
    return case_ == other.case_ && status_ == other.status_;
  }

 private:
  Case case_;
  std::optional<corvel::keychain::OSStatus> status_;
};

/// The keychain items of the store, one per account.
class RuntimeApplicationSecretItemStoring {
 public:
  virtual ~RuntimeApplicationSecretItemStoring() = default;
  /// The item's bytes, or none when there is no such item; keychainReadFailed otherwise.
  virtual std::optional<corvel::SecretBytes> read(const std::string& account) = 0;
  /// Creates the item; never replaces one. keychainWriteFailed on any failure.
  virtual void write(std::span<const std::uint8_t> value, const std::string& account) = 0;
  /// Removes the item; a missing one is no failure. keychainDeleteFailed otherwise.
  virtual void remove(const std::string& account) = 0;
};

/// The production items: generic passwords of `service` in the agent's keychain.
class KeychainRuntimeApplicationSecretItemStore final : public RuntimeApplicationSecretItemStoring {
 public:
  static constexpr std::string_view kLabel = "Tavrin isolated application secret";

  /// `keychain` is borrowed and must outlive this store.
  KeychainRuntimeApplicationSecretItemStore(corvel::keychain::Keychain& keychain,
                                            std::string service)
      : keychain_(keychain), service_(std::move(service)) {}

  const std::string& service() const { return service_; }

  std::optional<corvel::SecretBytes> read(const std::string& account) override;
  void write(std::span<const std::uint8_t> value, const std::string& account) override;
  void remove(const std::string& account) override;

 private:
  corvel::keychain::Keychain& keychain_;
  std::string service_;
};

/// What the command-line deployment resumer needs of the store.
class RuntimeCLIApplicationSecretResolving {
 public:
  virtual ~RuntimeCLIApplicationSecretResolving() = default;
  virtual RuntimeResolvedApplicationSecrets resolve(
      const std::string& applicationId,
      const std::vector<corvel::RuntimeSecretReferenceV1>& references) = 0;
};

/// One instance in the agent. Every resolve and persist runs under one lock, so the check for
/// existing versions and the writes of one persist never interleave with another call. Calls
/// block on the keychain's file writes: run them on a worker thread.
class RuntimeApplicationSecretStore final : public RuntimeCLIApplicationSecretResolving {
 public:
  static constexpr std::size_t kMaximumReferences = 64;
  static constexpr std::size_t kMaximumBuildSecrets = 8;
  static constexpr std::size_t kMaximumValueBytes = 65536;
  static constexpr std::size_t kMinimumBuildValueBytes = 8;
  static constexpr std::size_t kMaximumEnvelopeBytes = 524288;

  explicit RuntimeApplicationSecretStore(std::unique_ptr<RuntimeApplicationSecretItemStoring> items)
      : itemStore_(std::move(items)) {}

  /// The stored values of `references`, in two maps by scope. invalidRequest for an invalid
  /// identifier or reference list, missingValue when an item is missing; a failed call leaves no
  /// value behind.
  RuntimeResolvedApplicationSecrets resolve(
      const std::string& applicationId,
      const std::vector<corvel::RuntimeSecretReferenceV1>& references) override;

  /// Stores the values of `references` (each map must hold exactly the names of its scope's
  /// references), then runs `commit` and returns its result. When a write or `commit` fails, the
  /// items this call wrote are deleted again and the failure passes up unchanged, unless a
  /// delete fails too: then atomicRollbackFailed. A stored version with other bytes is
  /// immutableVersionConflict before anything is written; the same bytes again are accepted.
  /// `commit` runs under the store's lock and must not call back into the store. The caller's
  /// maps stay the caller's to wipe.
  template <class Commit>
  std::invoke_result_t<Commit&> persistAtomically(
      const std::string& applicationId,
      const std::vector<corvel::RuntimeSecretReferenceV1>& references,
      const RuntimeApplicationSecretValues& buildValues,
      const RuntimeApplicationSecretValues& runtimeValues, Commit&& commit) {
    using Result = std::invoke_result_t<Commit&>;
    if constexpr (std::is_void_v<Result>) {
      persist(applicationId, references, buildValues, runtimeValues, [&] { commit(); });
    } else {
      std::optional<Result> result;
      persist(applicationId, references, buildValues, runtimeValues,
              [&] { result.emplace(commit()); });
      return std::move(*result);
    }
  }

  /// The keychain account of one secret version: "v1:" + the hexadecimal SHA-256 of five lines
  /// (a fixed tag, then the application, scope, name and version, each with its byte length).
  static std::string accountName(std::string_view applicationId,
                                 const corvel::RuntimeSecretReferenceV1& reference);

 private:
  struct Entry {
    corvel::SecretBytes value;
    std::string account;
  };

  void persist(const std::string& applicationId,
               const std::vector<corvel::RuntimeSecretReferenceV1>& references,
               const RuntimeApplicationSecretValues& buildValues,
               const RuntimeApplicationSecretValues& runtimeValues,
               const std::function<void()>& commit);
  static std::vector<Entry> entries(const std::string& applicationId,
                                    const std::vector<corvel::RuntimeSecretReferenceV1>& references,
                                    const RuntimeApplicationSecretValues& buildValues,
                                    const RuntimeApplicationSecretValues& runtimeValues);

  std::unique_ptr<RuntimeApplicationSecretItemStoring> itemStore_;
  std::mutex lock_;  // held for a whole resolve or persist, commit included
};

}  // namespace tavrin
