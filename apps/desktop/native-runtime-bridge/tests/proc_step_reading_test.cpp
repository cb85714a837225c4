// One reading of the TCP table shared by the questions of one step.
#include <gtest/gtest.h>

#include <optional>
#include <span>

#include <unistd.h>

#include "core/proc/process.hpp"
#include "support/children.hpp"

using namespace zelk::bridge::proc;

namespace {

PeerResult<Process> self() { return Process::from_pid(::getpid(), Deadline::standard()); }

bool listed(std::span<const SocketRow> rows, const SocketAddress& endpoint) {
  for (const auto& row : rows)
    if (row.state == kTcpListen && row.local == endpoint) return true;
  return false;
}

}  // namespace

// A step's questions are answered from what the step first saw, whether it asked the kernel's
// socket diagnostics about the port or read the whole table; a listener that seems absent is looked
// for again in a fresh reading, so a socket opened after the reading is found by the retry, and a
// fresh step sees it at once.
TEST(StepReading, QuestionsShareOneReadingAndAnAbsentListenerIsLookedForAfresh) {
  struct DiagnosticsBack {
    ~DiagnosticsBack() { use_socket_diag_for_tests(true); }
  } back;
  auto process = self();
  ASSERT_TRUE(process) << peer_error_name(process.error());
  for (bool diagnostics : {true, false}) {
    use_socket_diag_for_tests(diagnostics);
    // A port that is free now.
    auto probe = zelk::test::listen_on(SocketAddress::loopback_v4(0));
    const auto endpoint = zelk::test::local_address(probe.get());
    probe.reset();

    StepReading step;
    auto seen = [&] {
      auto rows = diagnostics ? step.rows_for(*process, Family::V4, endpoint.port, std::nullopt, Deadline::standard())
                              : step.rows(*process, Family::V4, Deadline::standard());
      EXPECT_TRUE(rows);
      return rows && listed(*rows, endpoint);
    };
    EXPECT_FALSE(seen());
    auto listener = zelk::test::listen_on(endpoint);
    ASSERT_TRUE(listener);
    // The same step still answers from its first reading ...
    EXPECT_FALSE(seen()) << diagnostics;
    // ... but the listener, not in it, is looked for in a fresh one and found there.
    EXPECT_TRUE(process->listener(endpoint, Deadline::standard(), step));
    EXPECT_TRUE(seen());
    EXPECT_EQ(step.table_only(), !diagnostics);

    // A listener closed after a reading: a fresh step no longer finds it.
    listener.reset();
    StepReading next;
    EXPECT_EQ(process->listener(endpoint, Deadline::standard(), next).error(), PeerError::Mismatch);
    // Socket sets are read once per process and step too.
    auto sockets = next.sockets(*process, Deadline::standard());
    ASSERT_TRUE(sockets);
    auto again = next.sockets(*process, Deadline::standard());
    ASSERT_TRUE(again);
    EXPECT_EQ(*sockets, *again);
  }
}
