#pragma once
// A fault switch for the desktop program's tests: in a build with test hooks, the answers this
// daemon's pairing listener writes (HelloAck, PermitAck) can be broken on purpose, so the tests
// show through real processes that the desktop refuses each broken answer. Without test hooks
// the rewrite does nothing and the switch is not read.

#include <string>

namespace zelk::bridge::pairing {

enum class AckFrame { HelloAck, PermitAck };

// Rewrites `text`, the frame about to be sent, as the environment variable
// ZELK_BRIDGE_TEST_ACK_FAULT asks. A fault of the other frame, or a name not known, leaves it.
void apply_test_ack_fault(AckFrame frame, std::string& text);

}  // namespace zelk::bridge::pairing
