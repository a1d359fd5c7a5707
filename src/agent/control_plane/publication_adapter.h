// The client of the backend's route bindings: links a running release to its public route (the
// backend activates the binding for this device's runtime instance) or unlinks it (pauses it),
// each a compare-and-set on the route's version, after the journal proves the release eligible.
// It writes nothing to the journal and holds no state; each operation makes at most two
// requests, one after the other.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/control_plane/device_api_transport.h"
#include "shared/plan/operation_requests.h"
#include "shared/plan/operations.h"

namespace tavrin {

class RuntimeStateJournal;

class RuntimePlanPublicationAdapting {
 public:
  virtual ~RuntimePlanPublicationAdapting() = default;
  virtual void linkPublication(const corvel::RuntimeOperationStatusV1& operation,
                               const corvel::RuntimePublicationLinkRequestV1& request) = 0;
  virtual void unlinkPublication(const corvel::RuntimeOperationStatusV1& operation,
                                 const corvel::RuntimePublicationUnlinkRequestV1& request) = 0;
};

class URLSessionRuntimePlanPublicationAdapter final : public RuntimePlanPublicationAdapting {
 public:
  /// The journal must outlive the adapter.
  URLSessionRuntimePlanPublicationAdapter(
      RuntimeStateJournal& journal,
      std::shared_ptr<const RuntimeSessionCredentialProviding> credentialsProvider,
      std::shared_ptr<const corvel::http::HttpsClient> session = nullptr,
      RuntimePlanDeviceAPITransport::Clock now = nullptr);

  void linkPublication(const corvel::RuntimeOperationStatusV1& operation,
                       const corvel::RuntimePublicationLinkRequestV1& request) override;
  void unlinkPublication(const corvel::RuntimeOperationStatusV1& operation,
                         const corvel::RuntimePublicationUnlinkRequestV1& request) override;

  /// The lower-cased host of an https URL with no user, password, query or fragment, port none
  /// or 443 and path empty or "/", when canonical; else none.
  static std::optional<std::string> exactPublicationHostname(const std::string& url);
  static bool isCanonicalHostname(std::string_view host);

 private:
  RuntimeStateJournal& journal_;
  RuntimePlanDeviceAPITransport transport_;
  RuntimePlanDeviceAPITransport::Clock now_;
};

}  // namespace tavrin
