// The daemon's side of a runtime home, as the daemon reaches it through the module surface: set-up
// (registration of this payload for a home), prepare (admission and the process lease), publishing
// and withdrawing the running-instance record, the handshake answer, the lease re-checks, and the
// home's secret records. Every operation after prepare runs inside the one lease frame of
// lease.hpp, so a failed re-check revokes the lease for good.
//
// It must not keep state of its own beyond the process lease, must not write into a home when a
// check fails, and must not touch the pairing channel except through the hooks below.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/io_error.hpp"
#include "core/records/runtime.hpp"
#include "core/registration/registration.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::bridge::runtime {

// The folder that holds the running executable, which must be named exactly "zelkd".
IoResult<std::string> payload_root();

struct SetupResult {
  std::string install_id;
  std::string registry_file;
  std::optional<std::string> orphaned_install_id;
};
IoResult<SetupResult> setup(std::string_view home, Lifecycle lifecycle,
                            std::optional<registration::DowngradeConfirmation> confirmation);

// Admits this process for the home, holds the process lease and starts the pairing listener.
IoResult<RuntimeInfo> prepare(std::string_view home);
// The lease frame without a body.
IoResult<void> assert_current();
IoResult<void> verify_private(std::string_view ignored);

// Writes the running-instance record for this process's own loopback listener on `endpoint`.
IoResult<void> publish_ready(const Endpoint& endpoint);
// The compact, key-sorted handshake answer for a canonical base64url nonce of 32 bytes.
IoResult<std::string> handshake(std::string_view nonce);
// Stops pairing, removes the instance record while it is this run's, and drops the lease.
IoResult<void> close();

// Record kinds the daemon may write through the bridge.
inline constexpr int kJournalKind = 2;
inline constexpr int kSessionKind = 3;
inline constexpr int kDeviceKeysKind = 4;

// The sign-in journal's text, or nothing when the home has none.
IoResult<std::optional<common::SecretString>> read_journal();
// Replaces the record of `kind` (2, 3 or 4) with `text`, which is wiped before this returns.
IoResult<void> write_secret(int kind, common::SecretString text);
// The token record is never written through the bridge; always the plain refusal.
IoResult<void> write_token(common::SecretString text);

// What prepare and close need of the pairing channel. Until a channel is installed, starting and
// stopping it do nothing.
struct PairingStart {
  std::string generation;
  std::string install_id;
  std::string canonical_home;
};
struct PairingHooks {
  std::function<IoResult<void>(const PairingStart&)> start;
  std::function<IoResult<void>()> close;
};
void install_pairing_hooks(PairingHooks hooks);

}  // namespace zelk::bridge::runtime
