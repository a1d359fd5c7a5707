// The selectors of both services that the five request performers serve, each bound to its
// performer with its request and response payloads.
#pragma once

#include <string_view>

#include "agent/service/agent_service.h"
#include "platform/ipc/listener.h"

namespace tavrin {

/// The handler of `selector` when a performer serves it; empty otherwise. `service` must outlive
/// the handler.
corvel::ipc::Handler performerOperation(const RuntimeAgentService& service,
                                        std::string_view selector);

}  // namespace tavrin
