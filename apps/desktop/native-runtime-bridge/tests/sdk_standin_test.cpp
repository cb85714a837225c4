// SDK requests end to end against the zelkd stand-in serving a signed payload, with a signed
// engine folder in its home: the C client program (linked with the bridge's shared library) runs
// each request in its own process, so every failure document below is what a native client
// receives; the deadline cases call the core directly with a hand-moved clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/sdk/execute.hpp"
#include "fixtures/engine_fixture.hpp"
#include "fixtures/fixture_dir.hpp"
#include "fixtures/process.hpp"
#include "support/served_daemon.hpp"
#include "zelk/common/json.hpp"

namespace zelk::bridge::sdk {
namespace {

namespace fs = std::filesystem;
namespace fx = zelk::test::fixtures;
using common::json::Value;
using namespace std::chrono_literals;

// Each request carries this nonce, and the document checks expect it back unchanged, in failures
// as well as in successes.
constexpr std::string_view kNonce = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// What one client process printed. Here `status` is the result of the C call itself and not the
// status in the document: a refused request still has 0 here, with 404 or 504 inside `doc`. It
// stays -1 when the output does not begin with a status line.
struct Answer {
  int status = -1;
  // Descriptors below the engine folder while the result lived and after it was freed (--held).
  std::optional<std::pair<int, int>> held;
  // Stays an empty value when the client printed no document or one that is not JSON, so the
  // checks that need an object fail and show `raw`.
  Value doc;
  std::string raw;
};

class SdkStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine is built in the daemon's home, then listed as the only browser. Each test
    // therefore starts from a state in which a request succeeds, and changes one thing from there.
    engine_.emplace(fx::build_engine(daemon_.home()));
    serve(Value{{"browsers", list({engine_->wire})}});
  }

  // The fixture writes the inventory as reply text. It is parsed here because a switch takes a
  // JSON value; a test that needs a broken body gives `browsers` a string instead.
  static Value list(const std::vector<sdk_engine::BrowserWire>& items) {
    return common::json::read_value(fx::browsers_reply(items)).value();
  }
  void serve(Value switches) const { daemon_.control(switches); }

  // The request for this home (or the binding given) as JSON text.
  std::string request(std::optional<Value> binding = std::nullopt, Value engine_version = nullptr) const {
    // The default binding names the home alone. The other members are sent as null and not left
    // out, so the request has the same keys for every binding built here.
    Value b = binding.value_or(
        Value{{"mode", "v1"}, {"home", daemon_.home().string()}, {"endpoint", nullptr}, {"descriptor_path", nullptr}});
    // A null engine version asks for the default engine whatever its release is; a string also
    // demands that release.
    return Value{{"schema", "zelk-runtime-client/v1"},
                 {"nonce", kNonce},
                 {"operation", "resolve-direct-engine"},
                 {"binding", b},
                 {"engine_version", engine_version}}
        .dump();
  }

  // The C client's run of the request.
  Answer run_client(const std::string& text, std::vector<std::string> extra = {}) {
    // The counter gives each run of a test its own request file: request-0.json, then
    // request-1.json.
    const fs::path file = dir_ / ("request-" + std::to_string(runs_++) + ".json");
    fx::write_file(file, text, 0600);
    std::vector<std::string> argv = daemon_.env({ZELK_SDK_CLIENT, "run", file.string()});
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto result = fx::run_command(argv);
    // The client exits with 0 for refused requests too, since the refusal is in the document. This
    // is an EXPECT because the fatal ASSERT form cannot be used in a function that returns a
    // value.
    EXPECT_EQ(result.exit_code, 0) << result.output;
    Answer answer;
    answer.raw = result.output;
    if (!result.output.starts_with("status ")) return answer;
    const auto eol = result.output.find('\n');
    // The number begins after the seven characters of "status ". For "status 0" and a line feed,
    // `eol` is 8, so one character is read from position 7.
    answer.status = std::stoi(result.output.substr(7, eol - 7));
    std::string body = result.output.substr(eol + 1);
    // Only a run with --held prints this second line. It is taken off so that the rest is the
    // document alone: "held 4 0" gives the pair 4 and 0.
    if (body.starts_with("held ")) {
      // If the line cannot be parsed the numbers stay -1, which fails both the check for more than
      // 0 during the result's life and the check for exactly 0 afterwards.
      int during = -1, after = -1;
      std::sscanf(body.c_str(), "held %d %d", &during, &after);
      answer.held.emplace(during, after);
      body = body.substr(body.find('\n') + 1);
    }
    if (!body.empty()) answer.doc = common::json::read_value(body).value_or(Value{});
    return answer;
  }

  // Declared before the daemon, which is built from its path. Members are destroyed in reverse
  // order, so the folder is still there while the daemon is being shut down.
  fx::FixtureDir dir_{"sdk-standin"};
  test::ServedDaemon daemon_{dir_.path()};
  // Optional because the engine can only be built in SetUp, once the daemon has a home to put it
  // in.
  std::optional<fx::EngineFolder> engine_;
  int runs_ = 0;
};

// Parses the document of a direct call to the core. The bytes are viewed in place and belong to
// the result, so the result must stay alive until the parse is done.
Value document(const ExecutionResult& result) {
  const auto bytes = result.bytes.span();
  return common::json::read_value(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())).value();
}

// One request against the switches served, and the failure document it must give.
struct FailureCase {
  // Printed as the trace of a failing check, which is how a row of a table is told from its
  // neighbours.
  const char* label;
  Value switches;
  Value engine_version;
  const char* code;
  // The status inside the failure document, not the status of the C call.
  int status;
  const char* action;
  const char* message;
};

// Code, status, next action and message of a failure document.
void expect_failure(const Answer& answer, std::string_view code, int status, std::string_view action,
                    std::string_view message, const std::string& label) {
  SCOPED_TRACE(label);
  // A failure document is still a completed call, so the outer status must be 0. A fatal check
  // leaves only this helper; the calling test goes on with its next row.
  ASSERT_EQ(answer.status, 0) << answer.raw;
  const Value& doc = answer.doc;
  // The members are read by name below, which needs an object. Output that could not be parsed
  // stops here with the raw text.
  ASSERT_TRUE(doc.is_object()) << answer.raw;
  EXPECT_EQ(doc["ok"], false) << answer.raw;
  EXPECT_EQ(doc["status"], status) << answer.raw;
  EXPECT_EQ(doc["nonce"], kNonce);
  EXPECT_EQ(doc["schema"], "zelk-runtime-client/v1");
  EXPECT_EQ(doc["operation"], "resolve-direct-engine");
  EXPECT_EQ(doc["failure"]["error"], code) << answer.raw;
  EXPECT_EQ(doc["failure"]["message"], message) << answer.raw;
  // The whole details object is compared, so a further member beside `next_action` fails as well
  // as a wrong action.
  EXPECT_EQ(doc["failure"]["details"], (Value{{"next_action", action}})) << answer.raw;
}

TEST_F(SdkStandinTest, ResolvesTheVerifiedDefaultEngineForEveryFormOfBinding) {
  const auto home = daemon_.home().string();
  // Three ways to name the same daemon: by its home, by its descriptor file alone, or by both
  // together with the endpoint. Each has to lead to the same engine and report the same home.
  const std::vector<std::pair<std::string, Value>> bindings = {
      {"home", Value{{"mode", "v1"}, {"home", home}, {"endpoint", nullptr}, {"descriptor_path", nullptr}}},
      {"descriptor only",
       Value{{"mode", "v1"}, {"home", nullptr}, {"endpoint", nullptr}, {"descriptor_path", home + "/local/runtime.json"}}},
      {"home and its endpoint",
       Value{{"mode", "v1"},
             {"home", home},
             {"endpoint", {{"host", "127.0.0.1"}, {"port", daemon_.port()}}},
             {"descriptor_path", home + "/local/runtime.json"}}},
  };
  for (const auto& [label, binding] : bindings) {
    SCOPED_TRACE(label);
    // The release asked for is the one installed, so this also covers the accepting side of the
    // version check. The folder after --held tells the client where to count open descriptors.
    auto answer = run_client(request(binding, engine_->plan.version), {"--held", engine_->folder.string()});
    ASSERT_EQ(answer.status, 0) << answer.raw;
    // The result keeps the verified engine's files open until it is freed, and no longer.
    ASSERT_TRUE(answer.held) << answer.raw;
    EXPECT_GT(answer.held->first, 0);
    EXPECT_EQ(answer.held->second, 0);
    const Value& doc = answer.doc;
    ASSERT_EQ(doc["ok"], true) << answer.raw;
    EXPECT_EQ(doc["nonce"], kNonce);
    EXPECT_EQ(doc["engine"]["version"], engine_->plan.version);
    EXPECT_EQ(doc["engine"]["path"], engine_->folder.string());
    EXPECT_EQ(doc["engine"]["default"], true);
    EXPECT_EQ(doc["handshake"]["home"], home);
    // Pins the number of handshake members, so one added or dropped has to be changed here on
    // purpose.
    EXPECT_EQ(doc["handshake"].size(), 13u);
    // Compact, keys in ascending order at every level.
    std::string body = answer.raw.substr(answer.raw.find('\n') + 1);
    // The raw output has two lines before the document, the status and the held counts. The first
    // cut removed one, this removes the other.
    body = body.substr(body.find('\n') + 1);
    EXPECT_TRUE(body.starts_with("{\"engine\":{\"chromium\":")) << body;
    EXPECT_LT(body.find("\"handshake\":{\"app_version\""), body.find("\"nonce\":")) << body;
    // Writing the parsed document again must give the same bytes, which catches spare white space
    // and other differences in form that the two checks of key order do not reach.
    EXPECT_EQ(body, common::json::dump_compact(doc));
  }
}

TEST_F(SdkStandinTest, EveryDaemonErrorReplyMapsToItsFailureAndNeverPassesItsOwnText) {
  const char* kTransport = "Runtime transport failed.";
  // None of the expected messages contains this text, so comparing the whole message also shows
  // that the daemon's wording was replaced and not passed on.
  const Value said = "the daemon's own words";
  auto reply = [](int status, Value body) { return Value{{"browsers", std::move(body)}, {"browsers_status", status}}; };
  // Status and error code are judged as a pair: 401 with unauthorized has its own row, while 400
  // with unauthorized falls back to runtime.transport. The fallback also takes replies whose
  // members are out of form, such as a message of 241 bytes or details that are null. A 503 with
  // runtime.invalid_response is reported as 502, so the daemon's status is not simply copied.
  const FailureCase cases[] = {
      {"400 invalid request", reply(400, {{"error", "runtime.invalid_request"}, {"message", said}}), nullptr, "runtime.invalid_request", 400, "select_home", "Invalid runtime request."},
      {"401 unauthorized", reply(401, {{"error", "unauthorized"}, {"message", said}}), nullptr, "unauthorized", 401, "login", "Runtime authorization is no longer valid."},
      {"404 not found", reply(404, {{"error", "browser.not_found"}, {"message", said}}), nullptr, "browser.not_found", 404, "install_engine", "Requested browser is not installed."},
      {"404 not installed, empty details", reply(404, {{"error", "browser.not_installed"}, {"message", said}, {"details", Value::object()}}), nullptr, "browser.not_installed", 404, "install_engine", "Requested browser is not installed."},
      {"502 invalid response", reply(502, {{"error", "runtime.invalid_response"}, {"message", said}}), nullptr, "runtime.invalid_response", 502, "update_runtime", "Runtime returned an invalid response."},
      {"503 invalid response is 502", reply(503, {{"error", "runtime.invalid_response"}, {"message", said}}), nullptr, "runtime.invalid_response", 502, "update_runtime", "Runtime returned an invalid response."},
      {"503 unavailable", reply(503, {{"error", "runtime.unavailable"}, {"message", said}}), nullptr, "runtime.not_running", 503, "start", "Verified native runtime is not running."},
      {"pair not in the table", reply(400, {{"error", "unauthorized"}, {"message", said}}), nullptr, "runtime.transport", 502, "retry", kTransport},
      {"details an array", reply(404, {{"error", "browser.not_found"}, {"message", said}, {"details", Value::array()}}), nullptr, "runtime.transport", 502, "retry", kTransport},
      {"details null", reply(404, {{"error", "browser.not_found"}, {"message", said}, {"details", nullptr}}), nullptr, "runtime.transport", 502, "retry", kTransport},
      {"a fourth member", reply(404, {{"error", "browser.not_found"}, {"message", said}, {"details", Value::object()}, {"hint", 1}}), nullptr, "runtime.transport", 502, "retry", kTransport},
      {"empty message", reply(404, {{"error", "browser.not_found"}, {"message", ""}}), nullptr, "runtime.transport", 502, "retry", kTransport},
      {"message of 241 bytes", reply(404, {{"error", "browser.not_found"}, {"message", std::string(241, 'm')}}), nullptr, "runtime.transport", 502, "retry", kTransport},
      {"message with a line feed", reply(404, {{"error", "browser.not_found"}, {"message", "two\nlines"}}), nullptr, "runtime.transport", 502, "retry", kTransport},
      {"message with a C1 control", reply(404, {{"error", "browser.not_found"}, {"message", "bad \xc2\x85 end"}}), nullptr, "runtime.transport", 502, "retry", kTransport},
      {"error not a string", reply(404, {{"error", 404}, {"message", said}}), nullptr, "runtime.transport", 502, "retry", kTransport},
      {"a status the client does not expect", reply(201, list({})), nullptr, "runtime.transport", 502, "retry", kTransport},
  };
  for (const FailureCase& c : cases) {
    serve(c.switches);
    expect_failure(run_client(request(std::nullopt, c.engine_version)), c.code, c.status, c.action, c.message, c.label);
  }
  // A body that begins with a byte order mark is out of form even when the rest is a good reply.
  serve(Value{{"browsers", "\xEF\xBB\xBF{\"error\":\"browser.not_found\",\"message\":\"m\"}"}, {"browsers_status", 404}});
  expect_failure(run_client(request()), "runtime.transport", 502, "retry", kTransport, "byte order mark");
}

TEST_F(SdkStandinTest, EveryEngineRefusalMapsToItsRow) {
  // An unchanged copy of the good entry, so that listing both gives two defaults with nothing else
  // wrong.
  auto second = engine_->wire;
  auto windows = engine_->wire;
  // The entry is otherwise that of the installed engine; only the target it claims is different.
  windows.target = "windows-x64";
  auto served = [](Value browsers) { return Value{{"browsers", std::move(browsers)}}; };
  // The rows change only what the daemon lists or which release is asked for. The engine folder
  // stays intact until the table is done.
  const FailureCase cases[] = {
      {"malformed list", served("{\"items\":["), nullptr, "runtime.invalid_response", 502, "update_runtime", "Runtime returned an invalid browser inventory."},
      {"no default", served(list({})), nullptr, "browser.not_installed", 404, "install_engine", "No default Zelk Browser engine is installed."},
      {"two defaults", served(list({engine_->wire, second})), nullptr, "runtime.invalid_response", 502, "update_runtime", "Runtime returned more than one default engine."},
      {"another release asked for", served(list({engine_->wire})), "126.0.6478.61-zelk.4", "browser.not_installed", 404, "install_engine", "The default engine does not match the requested release."},
      {"a default for the other target", served(list({windows})), nullptr, "browser.not_installed", 404, "install_engine", "The installed engine proof could not be verified."},
  };
  for (const FailureCase& c : cases) {
    serve(c.switches);
    expect_failure(run_client(request(std::nullopt, c.engine_version)), c.code, c.status, c.action, c.message, c.label);
  }

  // Done last because the stray file stays in the folder and would spoil the rows above. The good
  // list is served again, as the last row left the one for the other target.
  fx::mutate(*engine_, fx::EngineMutation::StrayFile);
  serve(Value{{"browsers", list({engine_->wire})}});
  auto stray = run_client(request());
  // The message ends with a variable part in brackets, so it is passed as its own expectation here
  // and only its fixed beginning is checked below. Code, status and action are still compared in
  // full.
  expect_failure(stray, "browser.unexpected_file", 409, "reinstall_engine",
                 stray.doc["failure"]["message"].get<std::string>(), "stray file");
  EXPECT_TRUE(stray.doc["failure"]["message"].get<std::string>().starts_with("The engine folder has an unexpected file ("));
}

TEST_F(SdkStandinTest, AChangedEngineFileIsAProofMismatch) {
  // SetUp has already served the engine's entry and it is not served again, so the daemon's list
  // still describes the file as it was before this change.
  fx::mutate(*engine_, fx::EngineMutation::ChangedSize);
  expect_failure(run_client(request()), "browser.proof_mismatch", 409, "reinstall_engine",
                 "An installed engine file does not match its signed proof.", "changed size");
}

TEST_F(SdkStandinTest, BindingsThatNameNoRunningRuntimeOrAnotherEndpoint) {
  const auto home = daemon_.home().string();
  const char* kNotRunning = "Verified native runtime is not running.";
  // A port that is valid but not the daemon's: 40000 becomes 40001, and 65535 becomes 1 because
  // one more would leave the range of ports.
  const Value other_port{{"mode", "v1"},
                         {"home", home},
                         {"endpoint", {{"host", "127.0.0.1"}, {"port", daemon_.port() == 65535 ? 1 : daemon_.port() + 1}}},
                         {"descriptor_path", nullptr}};
  expect_failure(run_client(request(other_port)), "runtime.conflict", 409, "stop_explicitly",
                 "Runtime endpoint no longer matches the requested binding.", "another port");
  // The same file name as the accepted descriptor, but below state and not local. The answer is
  // that nothing is running, not a conflict.
  const Value not_local{{"mode", "v1"}, {"home", nullptr}, {"endpoint", nullptr}, {"descriptor_path", home + "/state/runtime.json"}};
  expect_failure(run_client(request(not_local)), "runtime.not_running", 503, "start", kNotRunning, "descriptor not in local");
  // No home named: the account's registry home, where this daemon does not run.
  const Value none{{"mode", "v1"}, {"home", nullptr}, {"endpoint", nullptr}, {"descriptor_path", nullptr}};
  expect_failure(run_client(request(none)), "runtime.not_running", 503, "start", kNotRunning, "registry home");
  fs::create_directory(dir_ / "empty-home");
  fs::permissions(dir_ / "empty-home", fs::perms::owner_all);
  const Value empty{{"mode", "v1"}, {"home", (dir_ / "empty-home").string()}, {"endpoint", nullptr}, {"descriptor_path", nullptr}};
  expect_failure(run_client(request(empty)), "runtime.not_running", 503, "start", kNotRunning, "a home with no runtime");
}

TEST_F(SdkStandinTest, ADaemonThatGoesAwayIsNotRunningBeforeAndDuringTheRequest) {
  const fs::path log = dir_ / "requests.log";
  // With `reply_fault_route` set, the fault "none" means that no reply is sent to that route, not
  // that there is no fault. The request is still logged, and that is the signal the test waits
  // for.
  serve(Value{{"browsers", list({engine_->wire})}, {"request_log", log.string()}, {"reply_fault", "none"},
              {"reply_fault_route", "GET /v1/browsers"}});
  // run_client blocks until the client process ends, so it runs on another thread while this one
  // kills the daemon. `during.get()` has to come before the next run_client, since both use the
  // plain counter `runs_`.
  auto during = std::async(std::launch::async, [&] { return run_client(request()); });
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  // The log may not exist yet, so that is tested before it is read. The time limit keeps the test
  // from hanging if the request never arrives.
  while (std::chrono::steady_clock::now() < give_up &&
         (!fs::exists(log) || fx::read_file(log).find("GET /v1/browsers") == std::string::npos)) {
    std::this_thread::sleep_for(5ms);
  }
  // By now the request is in the log, so the client has connected and is waiting. An earlier kill
  // would only repeat the second case below.
  daemon_.kill();
  // The daemon dies while the client waits for its reply (if the kill came after the client's own
  // 3-second bound, the request would have timed out instead: the bound is far longer than a kill).
  expect_failure(during.get(), "runtime.not_running", 503, "start", "Verified native runtime is not running.",
                 "killed while answering");
  expect_failure(run_client(request()), "runtime.not_running", 503, "start", "Verified native runtime is not running.",
                 "gone");
}

TEST_F(SdkStandinTest, ADaemonThatNeverAnswersTimesOutAndACancelFromAnotherThreadEndsTheWait) {
  const fs::path log = dir_ / "requests.log";
  serve(Value{{"browsers", list({engine_->wire})}, {"request_log", log.string()}, {"reply_fault", "none"},
              {"reply_fault_route", "GET /v1/browsers"}});
  // The one real-time case of the client's three-second exchange bound.
  expect_failure(run_client(request()), "runtime.timeout", 504, "retry", "Native operation timed out.", "no answer");
  // The daemon still gives no answer, so without the cancel this run would end in runtime.timeout
  // like the one before. Getting 499 shows that the cancel ended the wait.
  expect_failure(run_client(request(), {"--cancel-on", log.string(), "GET /v1/browsers"}), "runtime.cancelled", 499,
                 "retry", "Native operation was cancelled.", "cancelled while waiting");
  expect_failure(run_client(request(), {"--cancelled"}), "runtime.cancelled", 499, "retry",
                 "Native operation was cancelled.", "cancelled before the call");
}

TEST_F(SdkStandinTest, TheCInterfaceRulesOfArgumentsTokensAndResults) {
  const fs::path file = dir_ / "abi-request.json";
  fx::write_file(file, request(), 0600);
  // The rules are checked inside the client program. It prints exactly "abi ok" when they hold, so
  // any other output fails the comparison below. The daemon's environment is not passed to this
  // run.
  auto result = fx::run_command({ZELK_SDK_CLIENT, "abi", file.string()});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output, "abi ok\n");
}

// A clock that stands still until it has been read `reads` times, then jumps past the deadline.
class JumpingClock final : public common::MonotonicClock {
 public:
  // With 0 the clock never jumps and only counts its readings.
  explicit JumpingClock(int reads) : reads_(reads) {}
  // With `reads_` at 3, readings 1 to 3 give the same instant, and the fourth and later ones give
  // that instant plus the whole request window.
  std::chrono::steady_clock::time_point now() const override {
    const int n = ++count_;
    return std::chrono::steady_clock::time_point{} + 1h + (reads_ > 0 && n > reads_ ? kRequestWindow : 0s);
  }
  int count() const { return count_; }

 private:
  int reads_;
  // Mutable because `now` is const in the interface, and atomic so that readings from different
  // threads are each counted once.
  mutable std::atomic<int> count_{0};
};

TEST_F(SdkStandinTest, TheDeadlineEndsTheCallWhereverItPasses) {
  const std::string text = request();
  // Never set in this test, so a cancel cannot be what ends a call.
  std::atomic<bool> cancel{false};
  // The whole call, once, counts the clock's readings. Its real-time bounds (connecting, each
  // exchange) are the client's own and can run out on a saturated machine, so the count is taken
  // from the first of a few tries that succeeds.
  std::unique_ptr<JumpingClock> counting;
  std::optional<Value> last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each try gets a new clock, so the count does not include readings from a try that failed.
    // The atomic counter makes the clock impossible to assign, hence the pointer.
    counting = std::make_unique<JumpingClock>(0);
    auto whole = execute_v1(common::byte_view(text), cancel, *counting);
    ASSERT_TRUE(whole);
    last = document(*whole);
    if ((*last)["ok"].get<bool>()) {
      ASSERT_TRUE(whole->engine.has_value());
      break;
    }
  }
  ASSERT_TRUE((*last)["ok"].get<bool>()) << last->dump();
  const int reads = counting->count();

  // The deadline passing at each reading of the clock in turn: before the engine check it is the
  // general time-out, inside it the engine's; after the last reading the call succeeds.
  std::set<std::string> seen;
  // Starts at 1 because 0 would mean no jump. Stops before `reads` because the jump shows only at
  // the reading after `at`: if a whole call takes 10 readings, 9 makes the tenth one late, while
  // 10 would let the call succeed.
  for (int at = 1; at < reads; ++at) {
    SCOPED_TRACE(at);
    JumpingClock clock(at);
    auto done = execute_v1(common::byte_view(text), cancel, clock);
    ASSERT_TRUE(done);
    const Value doc = document(*done);
    ASSERT_EQ(doc["ok"], false) << doc.dump();
    EXPECT_EQ(doc["status"], 504);
    EXPECT_EQ(doc["failure"]["error"], "runtime.timeout");
    // A timed-out call must not hand over an engine, even when the time ran out while the engine
    // was being verified.
    EXPECT_FALSE(done->engine.has_value());
    seen.insert(doc["failure"]["message"].get<std::string>());
  }
  // Comparing the whole set shows that both messages occurred, so the jumps reached both phases,
  // and that no third one did.
  EXPECT_EQ(seen, (std::set<std::string>{"Native operation timed out.", "Native engine verification timed out."}));
}

}  // namespace
}  // namespace zelk::bridge::sdk
