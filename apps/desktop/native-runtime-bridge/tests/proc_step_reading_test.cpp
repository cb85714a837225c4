// One reading of the TCP table shared by the questions of one step.
#include <gtest/gtest.h>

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

// A step's questions are answered from the table as it was when the step first read it; a
// listener that seems absent is looked for again in a fresh reading, so a socket opened after the
// reading is found by the retry, and a fresh step sees it at once.
TEST(StepReading, QuestionsShareOneReadingAndAnAbsentListenerIsLookedForAfresh) {
  auto process = self();
  ASSERT_TRUE(process) << peer_error_name(process.error());
  StepReading step;
  auto before = step.rows(*process, Family::V4, Deadline::standard());
  ASSERT_TRUE(before);

  auto listener = zelk::test::listen_on(SocketAddress::loopback_v4(0));
  const auto endpoint = zelk::test::local_address(listener.get());
  // The same step still answers from its first reading ...
  auto same = step.rows(*process, Family::V4, Deadline::standard());
  ASSERT_TRUE(same);
  EXPECT_EQ(same->data(), before->data());
  EXPECT_FALSE(listed(*same, endpoint));
  // ... but the listener, not in it, is looked for in a fresh one and found there.
  EXPECT_TRUE(process->listener(endpoint, Deadline::standard(), step));
  auto after = step.rows(*process, Family::V4, Deadline::standard());
  ASSERT_TRUE(after);
  EXPECT_TRUE(listed(*after, endpoint));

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
