// The program: start-up in its fixed order, the transport choice with the fall-back from QUIC
// to WebSocket, the control session beside the transport, and how the process ends.
#pragma once

namespace corvellink {

/// The whole process; returns its exit status.
int gatewayMain(int argc, char** argv);

}  // namespace corvellink
