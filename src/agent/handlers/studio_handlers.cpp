// The database studio's fourteen calls. SQL text and import data arrive through an input
// descriptor, an external credential through a credential descriptor, and results leave as
// studio frames that the service writes to an output descriptor. The handlers read only the SQL
// text and the credential themselves, each against a fixed maximum.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "agent/handlers/handler_frame.h"
#include "agent/handlers/handlers.h"
#include "agent/journal/journal_open.h"
#include "shared/foundation/system_error.h"
#include "shared/studio/studio_contracts.h"

namespace tavrin::handlers {
namespace {

namespace ipc = corvel::ipc;
using Undecoded = RuntimeAgentUndecodedPayload;
using Clock = std::chrono::steady_clock;

// The largest external credential accepted, 128 KiB; a stream of exactly this size passes and one
// more byte is refused.
constexpr std::size_t kExternalCredentialMaximumBytes = 131072;
constexpr std::size_t kSQLMaximumBytes = static_cast<std::size_t>(corvel::RuntimeDatabaseStudioV1::maximumSQLBytes);
// What one read may ask for, not a limit on the input: a text of 600000 bytes needs at least three
// reads, the last of 75712 bytes if the first two are full.
constexpr std::size_t kBoundedReadChunkBytes = 262144;

}  // namespace

// Reads until the writer closes its end, since nothing announces the length beforehand. One
// deadline covers the whole stream, so a writer that trickles bytes cannot extend it by staying
// active. Exactly maximumBytes is accepted; anything longer throws, as do a timeout and a failed
// read, and no partial text is returned.
corvel::SecretBytes readBounded(const ipc::UniqueFd& input, std::size_t maximumBytes) {
  corvel::SecretBytes bytes;
  const Clock::time_point deadline = Clock::now() + kPayloadReadTimeout;
  std::vector<std::uint8_t> chunk(kBoundedReadChunkBytes);
  // The chunk is an ordinary vector that would be freed with the secret still in it. This guard is
  // declared after the vector, so its destructor runs first and overwrites the bytes on return and
  // on every throw.
  struct WipeChunk {
    std::vector<std::uint8_t>& chunk;
    ~WipeChunk() { std::fill(chunk.begin(), chunk.end(), 0); }
  } wipeChunk{chunk};
  for (;;) {
    // Worked out afresh each round, so a retry never restarts the time allowed. Rounding up turns
    // a remaining 0.4 ms into 1 ms; rounding down would give 0 and report a timeout early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw corvel::SystemError("read", "input", ETIMEDOUT);
    pollfd ready{.fd = input.get(), .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) throw corvel::SystemError::fromErrno("poll", "input");
    // Nothing arrived in the time given; the check at the top of the loop then raises the timeout.
    if (polled == 0) continue;
    // The returned events are not examined, because poll also wakes for a hang-up or an error. The
    // read tells them apart: 0 for the end of the stream, -1 with errno for a failure.
    const ssize_t count = ::read(input.get(), chunk.data(), chunk.size());
    // A non-blocking descriptor may have nothing to give even after poll reported it ready, so
    // this goes back to waiting under the same deadline.
    if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (count < 0) throw corvel::SystemError::fromErrno("read", "input");
    if (count == 0) return bytes;
    // Tested before the append, so the result never holds more than the maximum: with 131000 bytes
    // held and a maximum of 131072, a read of 73 bytes is refused.
    if (bytes.size() + static_cast<std::size_t>(count) > maximumBytes) {
      throw corvel::StudioContractValidationV1::invalid("file.bytes");
    }
    bytes.append(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(count)));
  }
}

namespace {

// Gate, envelope, the studio service, the body; the result replied unchanged.
template <class Request, class Operation>
ipc::Handler studioRequest(Owners owners, Operation operation) {
  // The operation is captured by copy because the returned handler runs after this function has
  // returned.
  return handler(std::move(owners), [operation](const RuntimeAgentHandlerOwners& o,
                                                ipc::IncomingCall& call) {
    answer(call, [&] {
      gate(o);
      const auto request = decode<Request>(call);
      return respond(request, operation(o, o.databaseStudioService.get(), request.payload));
    });
  });
}

// The same with the output descriptor passed to the body and closed after the reply.
template <class Request, class Operation>
ipc::Handler studioStreamRequest(Owners owners, Operation operation) {
  return handler(std::move(owners), [operation](const RuntimeAgentHandlerOwners& o,
                                                ipc::IncomingCall& call) {
    // Taken outside the answer body, so the descriptor outlives the reply and is also closed when
    // the gate or the decoding refuses the call.
    const ipc::UniqueFd output = takeDescriptor(call, 0);
    answer(call, [&] {
      gate(o);
      const auto request = decode<Request>(call);
      return respond(request, operation(o.databaseStudioService.get(), request.payload, output));
    });
  });
}

}  // namespace

ipc::Handler openRuntimeDatabaseStudioSessionV1(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    const ipc::UniqueFd credentialInput = takeDescriptor(call, 0);
    answer(call, [&] {
      // The gate and the decoding come before the read, so a refused call consumes no credential
      // bytes.
      gate(o);
      const auto request = decode<corvel::StudioSessionRequestV1>(call);
      // Wiped when the call ends, on every path.
      std::optional<corvel::SecretBytes> credential =
          readBounded(credentialInput, kExternalCredentialMaximumBytes);
      RuntimeDatabaseStudioServing& studio = o.databaseStudioService.get();
      if (credential->empty()) credential.reset();  // an empty stream: no external credential
      return respond(request, studio.open(request.payload, credential));
    });
  });
}

ipc::Handler renewRuntimeDatabaseStudioSessionV1(Owners owners) {
  return studioRequest<corvel::StudioSessionActionRequestV1>(
      std::move(owners),
      [](const RuntimeAgentHandlerOwners& o, RuntimeDatabaseStudioServing&, const auto& payload) {
        // Renewal goes straight to the journal instead of through the studio service, so the
        // identifier is validated here before it is used. The other session actions hand their
        // whole payload to the service.
        corvel::StudioContractValidationV1::identifier(payload.sessionId, "session_id");
        return o.journal.get().renewStudioSession(payload.sessionId);
      });
}

ipc::Handler unlockRuntimeDatabaseStudioSessionV1(Owners owners) {
  return studioRequest<corvel::StudioWriteUnlockRequestV1>(
      std::move(owners), [](const RuntimeAgentHandlerOwners&, RuntimeDatabaseStudioServing& studio,
                            const auto& payload) { return studio.unlock(payload); });
}

ipc::Handler closeRuntimeDatabaseStudioSessionV1(Owners owners) {
  return studioRequest<corvel::StudioSessionActionRequestV1>(
      std::move(owners), [](const RuntimeAgentHandlerOwners&, RuntimeDatabaseStudioServing& studio,
                            const auto& payload) { return studio.close(payload); });
}

ipc::Handler previewRuntimeDatabaseStudioSchemaChangeV1(Owners owners) {
  return studioRequest<Undecoded>(
      std::move(owners), [](const RuntimeAgentHandlerOwners&, RuntimeDatabaseStudioServing& studio,
                            const Undecoded& payload) {
        // The JSON passes through in both directions: this layer inspects no field of the request
        // and wraps the service's answer as it comes.
        return Undecoded{studio.previewSchemaChange(payload.value)};
      });
}

ipc::Handler cancelRuntimeDatabaseStudioOperationV1(Owners owners) {
  return studioRequest<corvel::StudioCancelRequestV1>(
      std::move(owners), [](const RuntimeAgentHandlerOwners&, RuntimeDatabaseStudioServing& studio,
                            const auto& payload) { return studio.cancel(payload); });
}

ipc::Handler recoverRuntimeDatabaseStudioOperationsV1(Owners owners) {
  return studioRequest<corvel::RuntimeAgentEmptyPayload>(
      std::move(owners), [](const RuntimeAgentHandlerOwners& o,
                            RuntimeDatabaseStudioServing& studio, const auto&) {
        // The SQLite writers quiesced for a backup come back first, when their coordination
        // was built.
        if (o.databaseBackupCoordination.available()) {
          // Guarded by available(), so studio recovery still runs where no coordination was built.
          // If this call throws, the studio's own recovery is not reached and the client gets the
          // error.
          o.databaseBackupCoordination.get().recoverInterruptedSQLiteWriterQuiescences();
        }
        return studio.recover();
      });
}

ipc::Handler runtimeDatabaseStudioSchemaV1(Owners owners) {
  return studioStreamRequest<corvel::StudioSessionActionRequestV1>(
      std::move(owners), [](RuntimeDatabaseStudioServing& studio, const auto& payload,
                            const ipc::UniqueFd& output) {
        // The frames go to the output descriptor, while the returned value becomes the reply to
        // the call.
        return studio.streamSchema(payload, output);
      });
}

ipc::Handler fetchRuntimeDatabaseStudioTableV1(Owners owners) {
  return studioStreamRequest<Undecoded>(
      std::move(owners), [](RuntimeDatabaseStudioServing& studio, const Undecoded& payload,
                            const ipc::UniqueFd& output) {
        return studio.streamTable(payload.value, output);
      });
}

ipc::Handler applyRuntimeDatabaseStudioMutationsV1(Owners owners) {
  return studioStreamRequest<Undecoded>(
      std::move(owners), [](RuntimeDatabaseStudioServing& studio, const Undecoded& payload,
                            const ipc::UniqueFd& output) {
        return studio.applyMutations(payload.value, output);
      });
}

ipc::Handler applyRuntimeDatabaseStudioSchemaChangeV1(Owners owners) {
  return studioStreamRequest<Undecoded>(
      std::move(owners), [](RuntimeDatabaseStudioServing& studio, const Undecoded& payload,
                            const ipc::UniqueFd& output) {
        return studio.applySchemaChange(payload.value, output);
      });
}

ipc::Handler executeRuntimeDatabaseStudioSQLV1(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    // Input, then output, closed after the reply on every path.
    const ipc::UniqueFd input = takeDescriptor(call, 0);
    // The positions are part of the call's contract: slot 0 carries the input and slot 1 the
    // output, here as in import and export.
    const ipc::UniqueFd output = takeDescriptor(call, 1);
    answer(call, [&] {
      gate(o);
      const auto request = decode<Undecoded>(call);
      // The whole text is read before the service is fetched, so an oversized or stalled input
      // fails without any statement being started.
      const corvel::SecretBytes sql = readBounded(input, kSQLMaximumBytes);
      RuntimeDatabaseStudioServing& studio = o.databaseStudioService.get();
      return respond(request, studio.executeSQL(request.payload.value, sql, output));
    });
  });
}

ipc::Handler importRuntimeDatabaseStudioDataV1(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    // Handed on unread, so neither the SQL maximum nor the read deadline of readBounded applies to
    // import data.
    const ipc::UniqueFd input = takeDescriptor(call, 0);
    const ipc::UniqueFd output = takeDescriptor(call, 1);
    answer(call, [&] {
      gate(o);
      const auto request = decode<Undecoded>(call);
      // The service reads the data from the input itself.
      return respond(request, o.databaseStudioService.get().importData(request.payload.value,
                                                                       input, output));
    });
  });
}

ipc::Handler exportRuntimeDatabaseStudioDataV1(Owners owners) {
  return handler(std::move(owners), [](const RuntimeAgentHandlerOwners& o, ipc::IncomingCall& call) {
    // Taken even when the export turns out not to need it, so that it is closed when the handler
    // returns.
    const ipc::UniqueFd input = takeDescriptor(call, 0);
    const ipc::UniqueFd output = takeDescriptor(call, 1);
    answer(call, [&] {
      gate(o);
      const auto request = decode<Undecoded>(call);
      // Only a query export carries text; the input of a table export is not read.
      std::optional<corvel::SecretBytes> sql;
      const corvel::Json& payload = request.payload.value;
      // The shape is tested before the field is indexed. A payload with another source, or none,
      // goes on to the service with no text. A query whose stream is empty still passes a present
      // but empty text, unlike the credential in the session opening, where empty becomes absent.
      if (payload.is_object() && payload.contains("source") && payload["source"] == "query") {
        sql = readBounded(input, kSQLMaximumBytes);
      }
      return respond(request,
                     o.databaseStudioService.get().exportData(payload, sql, output));
    });
  });
}

}  // namespace tavrin::handlers
