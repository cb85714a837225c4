// What the cloud client tests share: the cloud stand-in (testing/cloud-standin) run by node for
// one test over HTTPS with its own test CA, scripting its answers and reading what it recorded
// through its control routes, clients that trust that CA, and this device's keys and records
// from the RFC test vectors.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/client.hpp"
#include "cloud/native.hpp"
#include "cloud/native_signin.hpp"
#include "device_support.hpp"
#include "support/scratch.hpp"
#include "support/standin_process.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/json.hpp"

namespace zelk::desktop::cloud::testing {

namespace json = common::json;
namespace fs = std::filesystem;

inline constexpr std::string_view kInstallId = "3f2a6c1e-9b4d-4e8a-a1c3-5d7e9f0b2c4d";
inline constexpr std::string_view kVersion = "0.3.21";

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;  // the request target exactly as it arrived
  std::string query;  // "?…" as sent, or empty
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  std::string proof;  // "valid", "invalid", "malformed", "absent"
  std::string proof_text;

  std::vector<std::string> header_values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        out.push_back(v);
    return out;
  }
};

inline device::DeviceKeys test_keys(int set = 1) {
  auto keys = device::keys_from_file(device::test_device::keys_record(set));
  if (!keys) throw std::runtime_error("test keys: " + keys.error());
  return std::move(*keys);
}

inline std::string b64(std::span<const std::uint8_t> bytes) { return common::base64_encode(bytes); }

// This device's record as the sign-in and the registration send it.
inline NativeTargetDevice this_device(const device::DeviceKeys& keys, bool kx_guard = true) {
  NativeTargetDevice d;
  d.device_id = Base32Id(device::test_device::kDeviceId);
  d.sign_pub = WirePublicKey(b64(keys.verifying_key));
  d.kx_pub = WirePublicKey(b64(keys.kx_public));
  d.hw_hash = HwHash(device::test_device::kHwHash);
  d.platform = NativePlatform::linux;
  d.app_version = AppVersionText(kVersion);
  d.kx_guard.set = kx_guard;
  return d;
}

inline NativeRefreshRequest refresh_request(std::string_view grant_id, std::string_view install_id,
                                            std::string_view device_id, std::string_view refresh,
                                            std::string_view rotation_id) {
  NativeRefreshRequest r;
  r.grant_id = WireUuid(grant_id);
  r.audience = NativeAudience::shell;
  r.install_id = WireUuid(install_id);
  r.device_id = Base32Id(device_id);
  r.refresh = WireKey32(refresh);
  r.last_id = WireUuid(rotation_id);
  return r;
}

class CloudStandin {
 public:
  CloudStandin()
      : scratch_("cloud"),
        process_({"node", std::string(ZELK_TEST_SOURCE_DIR) + "/testing/cloud-standin/cloud_standin.mjs", "--dir",
                  (scratch_.path() / "tls").string()}) {}

  int port() const { return process_.port(); }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port()); }
  fs::path ca_file() const { return scratch_.path() / "tls" / "ca.pem"; }

  net::ClientOptions http(std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    net::ClientOptions options;
    options.total_timeout = timeout;
    options.ca_file = ca_file();
    return options;
  }

  std::shared_ptr<const CloudClient> client(std::chrono::milliseconds timeout = std::chrono::seconds(15),
                                            std::string origin_text = {}) const {
    return CloudClient::create(origin_text.empty() ? origin() : origin_text, kVersion, http(timeout), true);
  }

  // Queues answers for one route; each request takes the next one.
  void script(std::string_view method, std::string_view path, const json::Value& answers) const {
    control("POST", "/__standin/script",
            json::dump_compact(json::Value{{"method", method}, {"path", path}, {"answers", answers}}));
  }
  void script(std::string_view method, std::string_view path, std::initializer_list<json::Value> answers) const {
    script(method, path, json::Value(std::vector<json::Value>(answers)));
  }

  void register_device(const device::DeviceKeys& keys, std::string_view device_id = device::test_device::kDeviceId,
                       std::string_view install_id = kInstallId) const {
    control("POST", "/__standin/devices",
            json::dump_compact(json::Value{{"device_id", device_id},
                                           {"sign_pub", b64(keys.verifying_key)},
                                           {"install_id", install_id}}));
  }

  std::vector<RecordedRequest> requests() const {
    auto text = control("GET", "/__standin/requests", "");
    auto parsed = json::read_value(text);
    if (!parsed) throw std::runtime_error("the stand-in's record is not JSON");
    std::vector<RecordedRequest> out;
    for (const auto& r : *parsed) {
      RecordedRequest rec;
      rec.method = r["method"];
      rec.path = r["path"];
      if (r.contains("target") && r["target"].is_string()) rec.target = r["target"];
      if (r["query"].is_string()) rec.query = r["query"];
      const auto& raw = r["headers"];
      for (std::size_t i = 0; i + 1 < raw.size(); i += 2) rec.headers.emplace_back(raw[i], raw[i + 1]);
      auto body = common::base64_decode(r["body_base64"].get<std::string>());
      rec.body.assign(body->begin(), body->end());
      rec.proof = r["proof"];
      if (r["proof_text"].is_string()) rec.proof_text = r["proof_text"];
      out.push_back(std::move(rec));
    }
    return out;
  }

  // A control route with a JSON body (switches, a person's approval); the reply text.
  std::string call_control(std::string_view method, std::string_view path, std::string_view body = "") const {
    return control(method, path, body);
  }

  // Commits a sync key reset of the workspace, as its owner does on the account site; the reset
  // status route answers it from then on.
  void commit_sync_reset(std::string_view workspace_id, std::string_view reset_id) const {
    control("POST", "/__standin/sync_reset",
            json::dump_compact(json::Value{{"workspace_id", workspace_id}, {"reset_id", reset_id}}));
  }

  // Forgets the recorded requests and the scripts.
  void reset() const { control("POST", "/__standin/reset", ""); }

  RecordedRequest only_request() const {
    auto all = requests();
    if (all.size() != 1) throw std::runtime_error("expected one request, got " + std::to_string(all.size()));
    return std::move(all.front());
  }

 private:
  std::string control(std::string_view method, std::string_view path, std::string_view body) const {
    net::Request request;
    request.method = std::string(method);
    request.url = origin() + std::string(path);
    common::SecretString owned(body);
    if (!body.empty()) request.body = owned.bytes();
    auto reply = net::perform(http(), request);
    if (!reply || reply->status != 200) throw std::runtime_error("stand-in control " + std::string(path) + " failed");
    return std::string(reinterpret_cast<const char*>(reply->body.data()), reply->body.size());
  }

  desktop::test_support::ScratchDir scratch_;
  desktop::test_support::StandinProcess process_;
};

}  // namespace zelk::desktop::cloud::testing
