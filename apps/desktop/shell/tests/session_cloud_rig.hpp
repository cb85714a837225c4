// The session store against the cloud stand-in: a store over a fixture folder whose cloud client
// trusts the stand-in's CA, one hand-moved clock for the wall and monotonic times, the run time
// its awaitable operations run on, and the sign-in of a browser session through
// `SessionManager::install_session` with a grant whose claims agree with the stand-in's account
// and workspace (the ones its refreshed grants carry).
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "cloud_support.hpp"
#include "session_support.hpp"
#include "zelk/common/clock.hpp"
#include "zelk/webshell/runtime.hpp"

namespace zelk::desktop::session::testing {

// The account and workspace the stand-in's refreshed grants name.
inline constexpr std::string_view kCloudAccount = "0b6f1c6e-3c1d-4a57-9d1e-2f5a7b9c1d2e";
inline constexpr std::string_view kCloudWorkspace = "5d7e9f10-2a3b-4c5d-8e6f-7a8b9c0d1e2f";
inline constexpr std::string_view kOtherWorkspace = "6e8f0a21-3b4c-4d5e-9f70-8b9c0d1e2f30";

// "YYYY-MM-DDTHH:MM:SS.000Z", the wire form of a grant's times.
inline std::string wire_time(std::int64_t seconds) {
  std::string text = format_rfc3339(seconds);
  text.insert(text.size() - 1, ".000");
  return text;
}

class CloudRig {
 public:
  CloudRig()
      : clock_(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
               std::chrono::steady_clock::now()),
        runtime_(2, 2) {}

  // `ops`: the file operations of the store's writes (the real ones when none).
  std::shared_ptr<SessionManager> open(std::shared_ptr<ss::FileOps> ops = nullptr) {
    ManagerOptions o = store_.options();
    o.http = cloud_.http();
    o.allow_plain_loopback = true;
    o.wall = &clock_.wall();
    o.monotonic = &clock_.monotonic();
    return SessionManager::create(ss::SecretStore{store_.folder(), ops ? ops : ss::real_file_ops()}, cloud_.origin(), o);
  }

  // Installs a browser session whose access token expires `expires_in_s` from now on the rig's
  // clock; the device is registered with the stand-in for its proofs.
  void sign_in(SessionManager& m, std::int64_t expires_in_s = 900) {
    auto identity = m.device_id();
    ASSERT_TRUE(identity) << identity.error();
    auto record = m.load();
    ASSERT_TRUE(record) << cloud::to_string(record.error());
    auto target = m.require_saved_device_id();
    ASSERT_TRUE(target) << target.error().message;
    const std::string install_id(record->install_id.view());
    cloud_.register_device((*identity)->keys, (*identity)->device_id, install_id);
    auto grant = make_grant(install_id, (*identity)->device_id, std::string(target->sign_pub.view()), expires_in_s);
    auto installed = m.install_session(grant, *target, common::SecretString(*new_uuid_v4()),
                                       common::SecretString(*new_uuid_v4()), std::nullopt);
    ASSERT_FALSE(installed) << cloud::to_string(*installed);
  }

  cloud::NativeGrant make_grant(const std::string& install_id, const std::string& device_id,
                                const std::string& sign_pub, std::int64_t expires_in_s,
                                std::string_view grant_id = kShellGrant) {
    const std::int64_t exp = now_s() + expires_in_s;
    json::Value claims{{"protocol", "zelk-native-auth/v1"}, {"aud", "zelk-shell"}, {"install_id", install_id},
                       {"grant_id", grant_id}, {"sub", kCloudAccount}, {"dev", device_id},
                       {"ws", kCloudWorkspace}, {"exp", exp}};
    json::Value grant{{"grant_id", grant_id},
                      {"audience", "zelk-shell"},
                      {"account", {{"id", kCloudAccount}, {"email", "user@example.com"}}},
                      {"workspace", {{"id", kCloudWorkspace}, {"name", "Personal"}}},
                      {"install_id", install_id},
                      {"device_id", device_id},
                      {"sign_pub", sign_pub},
                      {"access", token(claims)},
                      {"refresh", common::base64url_encode(common::byte_view(std::string(32, 'r')))},
                      {"access_expires_at", wire_time(exp)},
                      {"refresh_expires_at", wire_time(exp + 86400)}};
    auto read = cloud::read_native_grant(text(grant));
    if (!read) throw std::runtime_error("test grant does not read: " + read.error().text());
    return std::move(*read);
  }

  // Runs an operation of the store on the run time and waits for it. A test whose operation
  // waited on itself fails here instead of hanging; a sound one finishes in moments.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(runtime_.io_context(), std::move(task), [&done](std::exception_ptr e, auto... value) {
      if (e) done.set_exception(e);
      else done.set_value(std::move(value)...);
    });
    if (result.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
      throw std::runtime_error("the operation never finished: something waits on itself");
    return result.get();
  }

  // A token request as every caller makes it: the gate taken, the token asked for under it.
  std::expected<AccessGrant, CommandError> token_request(SessionManager& m, bool force = false) {
    return run([](SessionManager& s, webshell::AsyncRuntime& rt,
                  bool f) -> boost::asio::awaitable<std::expected<AccessGrant, CommandError>> {
      auto gate = co_await s.refresh_gate().lock();
      co_return co_await s.valid_access_token(rt, f, gate);
    }(m, runtime_, force));
  }

  AccountStatus refresh_round(SessionManager& m) { return run(m.refresh(runtime_)); }

  std::expected<common::SecretString, NativeErrorCode> native_grant_refresh(SessionManager& m) {
    return run([](SessionManager& s, webshell::AsyncRuntime& rt)
                   -> boost::asio::awaitable<std::expected<common::SecretString, NativeErrorCode>> {
      auto gate = co_await s.refresh_gate().lock();
      co_return co_await s.refresh_native_grant(rt, gate);
    }(m, runtime_));
  }

  std::int64_t now_s() const { return unix_now_s(clock_.wall()); }
  std::vector<cloud::testing::RecordedRequest> requests(std::string_view path) const {
    std::vector<cloud::testing::RecordedRequest> out;
    for (auto& r : cloud_.requests())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }

  StoreFixture& store() { return store_; }
  cloud::testing::CloudStandin& cloud() { return cloud_; }
  common::ManualClock& clock() { return clock_; }
  webshell::AsyncRuntime& runtime() { return runtime_; }

 private:
  StoreFixture store_;
  cloud::testing::CloudStandin cloud_;
  common::ManualClock clock_;
  webshell::AsyncRuntime runtime_;
};

}  // namespace zelk::desktop::session::testing
