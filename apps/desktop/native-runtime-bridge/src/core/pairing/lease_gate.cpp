/*
 * Ties pairing to this process's runtime lease. The version and desktop checks run as callbacks
 * inside `lease::with_lease`, so they see the payload held at that moment, while `assert_current`
 * asks the runtime. The installed hooks carry the runtime's start and close into pairing, with one
 * shared gate.
 */
#include "core/pairing/lease_gate.hpp"

#include <optional>

#include "core/control/channel.hpp"
#include "core/runtime/lease.hpp"
#include "core/runtime/runtime.hpp"

namespace zelk::bridge::pairing {
namespace {

class ProcessLeaseGate final : public LeaseGate {
 public:
  IoResult<void> assert_current() override { return runtime::assert_current(); }

  // A device of another version is refused without revoking the lease.
  IoResult<void> check_app_version(std::string_view app_version) override {
    return lease::with_lease([&](lease::HomeLease& held) -> IoResult<void> {
      if (held.payload().version() != app_version) return fail(control::runtime_unavailable());
      return {};
    });
  }

  IoResult<gui_image::ProtectedGuiImage> verify_desktop(const Hello& hello,
                                                        std::shared_ptr<const proc::ObservedProcess> peer) override {
    // The callback returns no value of its own, so the image leaves the lease frame through this
    // optional. It is filled on the callback's single successful path, and a failure returns
    // before the dereference below.
    std::optional<gui_image::ProtectedGuiImage> image;
    auto done = lease::with_lease([&](lease::HomeLease& held) -> IoResult<void> {
      if (!held.instance()) return fail(control::runtime_unavailable());
      auto verified = pairing::verify_desktop(hello, held.payload(), std::move(peer));
      if (!verified) return fail(verified.error());
      image.emplace(std::move(*verified));
      return {};
    });
    if (!done) return fail(done.error());
    return std::move(*image);
  }
};

}  // namespace

std::shared_ptr<LeaseGate> process_lease_gate() {
  static const std::shared_ptr<LeaseGate> gate = std::make_shared<ProcessLeaseGate>();
  return gate;
}

void install_runtime_hooks() {
  runtime::install_pairing_hooks(runtime::PairingHooks{
      [](const runtime::PairingStart& s) {
        return start(s.generation, s.install_id, s.canonical_home, process_lease_gate());
      },
      [] { return close(); }});
}

}  // namespace zelk::bridge::pairing
