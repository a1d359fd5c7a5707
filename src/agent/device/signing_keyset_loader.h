// Fetches the signing keyset for the enrolled device, verifies it against the root key built
// into the agent and against the stored anti-rollback trust state, stores the new state in the
// keychain and returns the verified keys. Every call fetches anew; nothing is cached.
//
// The trust state never moves backwards: every loader of the process reads, verifies and writes
// it under one process-wide lock, so a slow load of an older keyset is compared with whatever a
// faster load stored meanwhile and refused, never written over it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/device/session_credentials.h"
#include "agent/device/signing_keyset.h"
#include "platform/http/https_client.h"
#include "platform/keychain/keychain.h"

namespace tavrin {

class RuntimeSigningKeysetTrustStoring {
 public:
  virtual ~RuntimeSigningKeysetTrustStoring() = default;
  /// The stored state, or none on first use. Throws invalidTrustState.
  virtual std::optional<RuntimeSigningKeysetTrustState> load() const = 0;
  /// Throws invalidTrustState; nothing is written for an invalid state.
  virtual void save(const RuntimeSigningKeysetTrustState& state) const = 0;
};

class KeychainRuntimeSigningKeysetTrustStore final : public RuntimeSigningKeysetTrustStoring {
 public:
  static constexpr std::string_view kService = "com.fennbrook.corvel.runtime-agent.signing-keyset";
  static constexpr std::string_view kAccount = "verified-state";
  static constexpr std::size_t kMaximumBytes = 4096;

  explicit KeychainRuntimeSigningKeysetTrustStore(
      std::shared_ptr<corvel::keychain::Keychain> keychain, std::string service = std::string(kService),
      std::string account = std::string(kAccount));

  std::optional<RuntimeSigningKeysetTrustState> load() const override;
  void save(const RuntimeSigningKeysetTrustState& state) const override;

 private:
  corvel::keychain::ItemQuery query() const;

  std::shared_ptr<corvel::keychain::Keychain> keychain_;
  std::string service_;
  std::string account_;
};

class RuntimeSigningKeysetLoading {
 public:
  virtual ~RuntimeSigningKeysetLoading() = default;
  /// The verified keyset. Throws agent error 1306 for every failure (agent errors pass
  /// unchanged). Blocks on the network.
  virtual RuntimeVerifiedGatewayKeyset load(const RuntimeAgentSessionCredentials& credentials) = 0;
};

class URLSessionRuntimeSigningKeysetLoader final : public RuntimeSigningKeysetLoading {
 public:
  using PinnedKey = std::optional<std::array<std::uint8_t, 32>>;

  URLSessionRuntimeSigningKeysetLoader(std::shared_ptr<const corvel::http::HttpsClient> session,
                                       PinnedKey pinnedRootPublicKey,
                                       std::shared_ptr<const RuntimeSigningKeysetTrustStoring> trustStore);

  RuntimeVerifiedGatewayKeyset load(const RuntimeAgentSessionCredentials& credentials) override;

  /// <normalised API base>/personal-cloud/devices/signing-keyset; throws transport.
  static std::string endpoint(const std::string& backendBaseURL);

 private:
  RuntimeVerifiedGatewayKeyset loadUnmapped(const RuntimeAgentSessionCredentials& credentials);

  std::shared_ptr<const corvel::http::HttpsClient> session_;
  PinnedKey pinnedRootPublicKey_;
  std::shared_ptr<const RuntimeSigningKeysetTrustStoring> trustStore_;
};

/// 1306 "Tavrin rejected the CorvelLink verification keyset." with its recovery suggestion.
corvel::DomainError signingKeysetRejectedError();

}  // namespace tavrin
