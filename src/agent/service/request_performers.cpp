/*
 * Carries undecoded payloads through as raw JSON and turns each call's work into one reply.
 */
#include "agent/service/request_performers.h"

namespace tavrin {

void to_json(corvel::Json& out, const RuntimeAgentUndecodedPayload& payload) {
  out = payload.value;
}

void from_json(const corvel::Json& in, RuntimeAgentUndecodedPayload& payload) {
  payload.value = in;
}

namespace performer_detail {

void answer(corvel::ipc::IncomingCall& call, const std::function<Bytes()>& work) {
  Bytes reply;
  try {
    reply = work();
  } catch (...) {
    call.replyError(normalizedError(std::current_exception()));
    return;
  }
  // Outside the try, so a reply that throws is not followed by an error reply.
  call.reply(reply);
}

}  // namespace performer_detail
}  // namespace tavrin
