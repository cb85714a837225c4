// The desktop program's pairing with the daemon of one runtime home, and the one write it makes
// through that pairing. `DesktopPeer::connect` first proves on the desktop's own side what the
// daemon's pairing listener will check of it (the signed release data verifies against the
// installed runtime, and this process runs the executable that release names), then opens the
// daemon's pairing socket, proves the process at the other end is the discovered daemon, sends the
// Hello, checks the HelloAck against the discovered records, and opens the verified loopback
// connection. `post_session` asks for a permit for exactly one POST of exactly this body on
// exactly that connection and sends it. Only the desktop program links this; the daemon side of
// the channel is the pairing module. Blocking, on the caller's thread; nothing logs, nothing is
// retried, and refusals never say which check failed ("runtime unavailable").
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/runtime_client.hpp"
#include "core/control/channel.hpp"
#include "core/gui_image/protected_gui_image.hpp"
#include "core/records/pairing.hpp"
#include "zelk/common/json.hpp"

namespace zelk::bridge::client {

inline constexpr std::string_view kSessionPath = "/v1/licence/session";
inline constexpr std::size_t kHelloAckFrameLimit = 16384;
inline constexpr std::size_t kPermitAckFrameLimit = 1024;
inline constexpr std::size_t kMaxErrorCode = 64;

// The signed release data of the running desktop version, as fetched from the release host.
struct ReleaseMetadata {
  std::vector<std::uint8_t> release;
  std::vector<std::uint8_t> sums;
  std::vector<std::uint8_t> signature;
};

class DesktopPeer {
 public:
  // `daemon` is the caller's observation of the daemon process; discovery must find exactly it.
  static IoResult<DesktopPeer> connect(std::string_view home, std::shared_ptr<const proc::ObservedProcess> daemon,
                                       const ReleaseMetadata& release);

  DesktopPeer(DesktopPeer&&) noexcept = default;
  DesktopPeer& operator=(DesktopPeer&&) noexcept = default;

  // The pairing socket is open, this program's image unchanged, the other end still the daemon,
  // and the runtime and the loopback connection still the proven ones.
  IoResult<void> assert_current();
  // One permitted POST of `body` (1 to 16 KiB) to the daemon's session endpoint; the reply body of
  // a 200, or an error carrying the HTTP failure of another status.
  RequestResult<std::vector<std::uint8_t>> post_session(std::span<const std::uint8_t> body);

  // The install id of the discovered runtime (which the HelloAck repeated).
  const std::string& install_id() const noexcept { return connection_.peer().descriptor().install_id; }
  // The daemon's device as its HelloAck gave it (object form, keys in record order).
  const common::json::Value& device() const noexcept { return device_; }

 private:
  DesktopPeer(HttpConnection connection, gui_image::ProtectedGuiImage image, common::json::Value device,
              control::Stream pairing)
      : connection_(std::move(connection)),
        image_(std::move(image)),
        device_(std::move(device)),
        pairing_(std::move(pairing)),
        cancel_(std::make_unique<std::atomic<bool>>(false)) {}

  HttpConnection connection_;
  gui_image::ProtectedGuiImage image_;
  common::json::Value device_;
  control::Stream pairing_;
  // Handed to every frame and request; nothing in the desktop program raises it.
  std::unique_ptr<std::atomic<bool>> cancel_;
};

struct HttpFailureCode {
  std::uint16_t status = 0;
  std::optional<std::string> code;
  bool operator==(const HttpFailureCode&) const = default;
};

// The daemon's {"error": code} out of a refused request: nothing when the error carries no HTTP
// failure; else its status and the code when the body is exactly such an object whose code has at
// most 64 characters of [a-z0-9_.].
std::optional<HttpFailureCode> http_failure_code(const RequestError& error);

}  // namespace zelk::bridge::client
