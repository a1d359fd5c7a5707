/*
 * Turns each call to the agent into one envelope sent and one reply payload returned. Both public
 * calls go through send, which adds a fresh request id, waits until a deadline and hands back the
 * payload only when the reply repeats that id and the protocol version. A secret stays out of the
 * envelope: the request takes along the read end of a pipe, and a helper thread writes the secret
 * into the other end.
 */
#include "prepare/desktop_calls.h"

#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/ipc/descriptors.h"
#include "shared/agent/operation_table.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/secret_bytes.h"

namespace tavrin::prepare {

namespace ipc = corvel::ipc;

DesktopCalls::DesktopCalls() : client_(std::string(corvel::RuntimeAgentMachService::name)) {
  ipc::ignoreSigpipe();
}

Json DesktopCalls::call(std::string_view selector, const Json& payload,
                        std::chrono::seconds limit) {
  return send(selector, payload, nullptr, limit);
}

Json DesktopCalls::callWithSecret(std::string_view selector, const Json& payload,
                                  const corvel::SecretString& secret, std::chrono::seconds limit) {
  return send(selector, payload, &secret, limit);
}

Json DesktopCalls::send(std::string_view selector, const Json& payload,
                        const corvel::SecretString* secret, std::chrono::seconds limit) {
  const std::string requestId = corvel::randomUUID(corvel::LetterCase::upper);
  const Json envelope{{"protocol_version", corvel::RuntimeAgentMachService::protocolVersion},
                      {"request_id", requestId},
                      {"payload", payload}};
  std::string body = envelope.dump();
  // Shared by the secret's write and the wait for the reply, so the two together do not get twice
  // the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;

  std::vector<ipc::UniqueFd> descriptors;
  ipc::UniqueFd writeEnd;
  if (secret != nullptr) {
    ipc::Pipe pipe = ipc::makePipe();
    descriptors.push_back(std::move(pipe.readEnd));
    writeEnd = std::move(pipe.writeEnd);
  }
  ipc::PendingCall pending = client_.send(selector, corvel::asBytes(body), std::move(descriptors));
  // The payload may carry an enrolment token.
  corvel::zeroize(body);
  std::vector<std::uint8_t> reply;
  if (secret != nullptr) {
    // The agent reads the pipe while the call is in flight; its reply says why when it did not.
    std::thread writer([&] {
      static_cast<void>(ipc::writeToPipe(std::move(writeEnd), corvel::asBytes(secret->reveal()),
                                         deadline));
    });
    // The writer uses this frame's variables by reference, and destroying a joinable std::thread
    // ends the process, so it is joined on both paths.
    try {
      reply = pending.wait(deadline);
    } catch (...) {
      writer.join();
      throw;
    }
    writer.join();
  } else {
    reply = pending.wait(deadline);
  }

  const Json answer = corvel::parseJson(
      std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
  // A reply without a request id reads as an empty one and is refused like a wrong one.
  if (answer.value("request_id", "") != requestId ||
      answer.value("protocol_version", std::int64_t{0}) !=
          corvel::RuntimeAgentMachService::protocolVersion ||
      !answer.contains("payload")) {
    throw std::runtime_error("the agent's answer to " + std::string(selector) +
                             " is not the answer to this request");
  }
  return answer.at("payload");
}

}  // namespace tavrin::prepare
