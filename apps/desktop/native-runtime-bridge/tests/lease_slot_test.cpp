// The process lease slot without a lease and after an operation failed abnormally while holding
// it: every later use is refused, and nothing clears the mark. (CTest runs each case in its own
// process, so the poisoned slot does not outlive the case.)
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/errors/runtime_error.hpp"
#include "core/runtime/lease.hpp"
#include "core/runtime/runtime.hpp"

using namespace zelk::bridge;

namespace {

std::string report(const IoError& e) { return runtime_error::report_fields(e); }

}  // namespace

TEST(LeaseSlot, EmptySlotRefusesLeaseOperationsButNotClose) {
  auto current = runtime::assert_current();
  ASSERT_FALSE(current);
  EXPECT_EQ(report(current.error()), "check=lease.absent class=runtime.unknown kind=PermissionDenied");
  EXPECT_TRUE(lease::release_process_lease());
  EXPECT_TRUE(runtime::close());
}

TEST(LeaseSlot, AThrowWhileHoldingTheSlotPoisonsItForGood) {
  EXPECT_THROW(
      (void)lease::with_slot([](lease::SlotState, std::optional<lease::HomeLease>&) -> IoResult<void> {
        throw std::runtime_error("operation failed abnormally");
      }),
      std::runtime_error);

  for (int i = 0; i < 2; ++i) {
    auto current = runtime::assert_current();
    ASSERT_FALSE(current);
    EXPECT_EQ(report(current.error()), "check=lease.state class=runtime.unknown kind=PermissionDenied");
  }
  auto released = lease::release_process_lease();
  ASSERT_FALSE(released);
  EXPECT_TRUE(released.error().is(ErrorKind::Other, "lease state poisoned"));
  auto closed = runtime::close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(ErrorKind::PermissionDenied, "runtime unavailable"));
  auto published = runtime::publish_ready(Endpoint{"127.0.0.1", 1});
  ASSERT_FALSE(published);
  EXPECT_EQ(report(published.error()), "check=lease.state class=runtime.unknown kind=PermissionDenied");
}
