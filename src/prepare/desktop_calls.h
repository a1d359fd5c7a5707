// The agent's desktop service as the local preparation calls it: one request envelope per call,
// the reply's payload back, the agent's own error thrown unchanged.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc/client.h"
#include "shared/foundation/json.h"
#include "shared/foundation/secret_string.h"

namespace tavrin::prepare {

using corvel::Json;

class DesktopCalls {
 public:
  DesktopCalls();

  /// One call; the payload of the agent's reply. Throws corvel::DomainError (the agent's answer
  /// or the connection's failure).
  Json call(std::string_view selector, const Json& payload = Json::object(),
            std::chrono::seconds limit = std::chrono::seconds(120));

  /// A call whose one pipe carries `secret` while it is in flight (the CLI credential).
  Json callWithSecret(std::string_view selector, const Json& payload,
                      const corvel::SecretString& secret,
                      std::chrono::seconds limit = std::chrono::seconds(120));

 private:
  Json send(std::string_view selector, const Json& payload,
            const corvel::SecretString* secret, std::chrono::seconds limit);

  corvel::ipc::Client client_;
};

}  // namespace tavrin::prepare
