// The file-access and dialog plugins together: what the user picks is what the file commands
// may touch, and nothing else.
#include "zelk/webshell/plugins.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace zelk::webshell {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;

fs::path scratch(const std::string& name) {
  const char* build = std::getenv("ZELK_TEST_BUILD_DIR");
  fs::path dir = fs::path(build ? build : ZELK_TEST_BUILD_DIR) / "test-scratch" / ("plugins-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Plays the user. Each open or save takes the next queued answer, and done runs before the call
// returns. A test must queue an answer first, because front() on an empty deque is undefined.
// message needs no queue: it presses the last button and keeps the options for the test to read.
class ScriptedDialogs final : public DialogBackend {
 public:
  std::deque<std::vector<fs::path>> opens;
  // nullopt is a cancelled dialog.
  std::deque<std::optional<fs::path>> saves;
  std::vector<MessageDialogOptions> messages;

  void open(const OpenDialogOptions&, std::function<void(std::vector<fs::path>)> done) override {
    auto next = opens.front();
    opens.pop_front();
    done(next);
  }
  void save(const SaveDialogOptions&, std::function<void(std::optional<fs::path>)> done) override {
    auto next = saves.front();
    saves.pop_front();
    done(next);
  }
  void message(const MessageDialogOptions& options, std::function<void(std::string)> done) override {
    messages.push_back(options);
    done(options.buttons.back());
  }
};

struct Answer {
  bool ok;
  Responder::Reply::Kind kind;
  std::string body;
};

// Runs plugin commands against an App that is built but not running. Both plugins sit in the same
// App, since a pick in the dialog plugin has to open the path for the file plugin. The tests call
// Plugin::handle directly, so admit and its grants play no part.
class PluginsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<ScriptedDialogs>();
    // Taken before ownership moves into dialog_plugin; the tests queue their answers through it.
    dialogs = backend.get();
    dialog = dialog_plugin(std::move(backend));
    fs_ = fs_plugin();
    Context context;
    auto b = Builder::create();
    ASSERT_TRUE(b);
    auto built = b->plugin(dialog).plugin(fs_).build(std::move(context));
    ASSERT_TRUE(built);
    app.emplace(std::move(*built));
  }

  Answer call(Plugin& plugin, const std::string& name, const json::Value& args) {
    Invocation invocation;
    invocation.name = name;
    invocation.parts = split_command_name(name);
    const auto text = args.dump();
    invocation.body = common::SecretBuffer(common::byte_view(text));
    return run(plugin, invocation);
  }

  // The body carries the file's content as raw bytes, so the arguments travel in the headers.
  Answer call_bytes(Plugin& plugin, const std::string& name, std::string_view bytes,
                    std::map<std::string, std::string> headers) {
    Invocation invocation;
    invocation.name = name;
    invocation.parts = split_command_name(name);
    invocation.body_kind = Invocation::BodyKind::Bytes;
    invocation.body = common::SecretBuffer(common::byte_view(bytes));
    invocation.headers = std::move(headers);
    return run(plugin, invocation);
  }

  // Waits for one answer, from whichever thread it comes. The inner block drops the local
  // Responder before the wait: if the plugin let its copies go unanswered, that sends a rejection,
  // where a copy still alive here would leave get() waiting for ever. A second set_value would
  // throw, but a Responder passes on only its first answer.
  Answer run(Plugin& plugin, Invocation& invocation) {
    std::promise<Answer> answer;
    auto result = answer.get_future();
    {
      Responder reply(invocation.name, [&](Responder::Reply r) {
        answer.set_value(Answer{r.ok, r.kind, std::string(r.body.begin(), r.body.end())});
      });
      EXPECT_TRUE(plugin.handle(app->handle(), invocation, reply));
    }
    return result.get();
  }

  ScriptedDialogs* dialogs = nullptr;
  std::shared_ptr<Plugin> dialog;
  std::shared_ptr<Plugin> fs_;
  // Declared last and so destroyed first, while the fixture still holds the plugins.
  std::optional<App> app;
};

// The same read is refused, then allowed once open has answered with that path. Errors and picked
// paths come back as JSON strings, in quotes; the text read comes back as plain bytes.
TEST_F(PluginsTest, AFileCanBeReadOnlyAfterItWasPickedInThisRun) {
  const auto dir = scratch("read");
  const auto file = dir / "notes.txt";
  std::ofstream(file) << "héllo";
  const json::Value args{{"path", file.string()}, {"options", json::Value::object()}};

  auto refused = call(*fs_, "plugin:fs|read_text_file", args);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, json::Value("forbidden path: " + file.string()).dump());

  dialogs->opens.push_back({file});
  auto picked = call(*dialog, "plugin:dialog|open", {{"options", json::Value::object()}});
  EXPECT_TRUE(picked.ok);
  EXPECT_EQ(picked.body, json::Value(file.string()).dump());

  auto read = call(*fs_, "plugin:fs|read_text_file", args);
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(read.kind, Responder::Reply::Kind::Bytes);
  EXPECT_EQ(read.body, "héllo");

  // Picking one file opens nothing beside it. This one does not even exist, but the answer is the
  // refusal and does not tell so.
  auto missing = call(*fs_, "plugin:fs|read_text_file", {{"path", (dir / "other.txt").string()}});
  EXPECT_EQ(missing.body, json::Value("forbidden path: " + (dir / "other.txt").string()).dump());
}

// The first pick grants direct entries only, so sub/b.txt is refused although it exists. The
// second pick of the same folder widens the grant. With multiple set, even a single path is
// answered as an array.
TEST_F(PluginsTest, APickedFolderOpensItsEntriesAndARecursivePickEveryLevel) {
  const auto dir = scratch("folder");
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "a.txt") << "a";
  std::ofstream(dir / "sub" / "b.txt") << "b";
  dialogs->opens.push_back({dir});
  auto picked = call(*dialog, "plugin:dialog|open", {{"options", {{"directory", true}, {"multiple", true}}}});
  EXPECT_EQ(picked.body, json::Value::array({dir.string()}).dump());
  EXPECT_TRUE(call(*fs_, "plugin:fs|read_text_file", {{"path", (dir / "a.txt").string()}}).ok);
  EXPECT_FALSE(call(*fs_, "plugin:fs|read_text_file", {{"path", (dir / "sub" / "b.txt").string()}}).ok);

  dialogs->opens.push_back({dir});
  call(*dialog, "plugin:dialog|open", {{"options", {{"directory", true}, {"recursive", true}}}});
  EXPECT_TRUE(call(*fs_, "plugin:fs|read_text_file", {{"path", (dir / "sub" / "b.txt").string()}}).ok);
}

// A path can be granted before its file exists. The cancelled dialog answers null; the next one
// names the file, and that one pick covers both the write and the read after it.
TEST_F(PluginsTest, AFileNamedInASaveDialogCanBeWrittenThenRead) {
  const auto dir = scratch("save");
  const auto file = dir / "export.json";
  const std::map<std::string, std::string> headers{{"path", file.string()}, {"options", "{}"}};
  EXPECT_FALSE(call_bytes(*fs_, "plugin:fs|write_text_file", "{}", headers).ok);
  EXPECT_FALSE(fs::exists(file));

  dialogs->saves.push_back(std::nullopt);
  EXPECT_EQ(call(*dialog, "plugin:dialog|save", {{"options", json::Value::object()}}).body, "null");
  dialogs->saves.push_back(file);
  EXPECT_EQ(call(*dialog, "plugin:dialog|save", {{"options", json::Value::object()}}).body,
            json::Value(file.string()).dump());

  auto written = call_bytes(*fs_, "plugin:fs|write_text_file", "{\"a\":1}", headers);
  EXPECT_TRUE(written.ok) << written.body;
  auto read = call(*fs_, "plugin:fs|read_text_file", {{"path", file.string()}});
  EXPECT_EQ(read.body, "{\"a\":1}");
}

// ScriptedDialogs presses the last button, hence Cancel and Drop. The name "OkCancel" becomes the
// list Ok, Cancel, while OkCancelCustom brings its own labels.
TEST_F(PluginsTest, MessageDialogsAnswerWithThePressedButton) {
  auto answer = call(*dialog, "plugin:dialog|message",
                     {{"message", "Delete?"}, {"kind", "warning"}, {"buttons", "OkCancel"}});
  EXPECT_EQ(answer.body, "\"Cancel\"");
  ASSERT_EQ(dialogs->messages.size(), 1u);
  EXPECT_EQ(dialogs->messages[0].buttons, (std::vector<std::string>{"Ok", "Cancel"}));
  auto custom = call(*dialog, "plugin:dialog|message", {{"message", "?"}, {"buttons", {{"OkCancelCustom", {"Keep", "Drop"}}}}});
  EXPECT_EQ(custom.body, "\"Drop\"");
}

// Copies share one answer: the resolve on copy makes the later reject on reply do nothing. In the
// second block a Responder ends unanswered, and its end sends the rejection. That makes two
// replies, not three.
TEST(Responder, TheFirstAnswerWinsAndADroppedCallIsRejected) {
  std::vector<std::pair<bool, std::string>> replies;
  auto sink = [&](Responder::Reply r) { replies.emplace_back(r.ok, std::string(r.body.begin(), r.body.end())); };
  {
    Responder reply("plugin:app|version", sink);
    Responder copy = reply;
    copy.resolve("1.0.0");
    reply.reject("too late");
    EXPECT_TRUE(reply.answered());
  }
  { Responder forgotten("settings_get", sink); }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], (std::pair<bool, std::string>{true, "\"1.0.0\""}));
  EXPECT_EQ(replies[1], (std::pair<bool, std::string>{false, "\"command settings_get ended without an answer\""}));
}

// A reply written while it is read: the writer waits once its window of bytes waits unread and
// goes on as they are read; the reader gets the whole text, or the failure, also that of a writer
// dropped unfinished; a writer stops once nothing will read its reply, or when its call was
// answered before.
TEST(ReplyWriter, WaitsForItsWindowAndEndsWithTheTextOrTheFailure) {
  namespace asio = boost::asio;
  auto text = [](const Responder::Reply& r) { return std::string(r.body.begin(), r.body.end()); };
  auto piece = [](std::string_view t) { return common::SecretBuffer(common::byte_view(t)); };
  asio::io_context io;
  std::optional<Responder::Reply> got;
  auto sink = [&](Responder::Reply r) { got = std::move(r); };

  // The sink gets the reply at once, with a stream to read from, and the temporary Responder can
  // then end without rejecting the call.
  ReplyWriter writer = Responder("big", sink).resolve_stream(piece("["), 4);
  ASSERT_TRUE(got && got->stream);
  int written = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (std::string_view p : {"\"", "ab", "\",1]"}) {
      const bool taken = co_await writer.write(piece(p));
      if (!taken) co_return;
      ++written;
    }
    writer.finish();
  }, asio::detached);
  // poll runs what is ready and returns, leaving the writer suspended in its third write: 1 + 1 +
  // 2 bytes fill the window, and the next piece has 4 more.
  io.poll();
  EXPECT_EQ(written, 2);  // the third would pass the window of 4 unread bytes ("[", "\"", "ab")
  // read_stream_whole blocks this thread, so the writer needs another one to go on. written is
  // read again only after the join.
  std::thread run([&] { io.run(); });
  auto whole = read_stream_whole(std::move(*got));
  run.join();
  EXPECT_EQ(written, 3);
  EXPECT_TRUE(whole.ok);
  EXPECT_EQ(text(whole), "[\"ab\",1]");

  // Dropped unfinished: the call fails.
  {
    ReplyWriter dropped = Responder("big", sink).resolve_stream(piece("["), 100);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await dropped.write(piece("1,")); }, asio::detached);
    // An io_context that ran out of work stays stopped until restart; without it run would return
    // at once and nothing would be written.
    io.restart();
    io.run();
  }
  // The bytes already sent are given up: the body is the error alone.
  whole = read_stream_whole(std::move(*got));
  EXPECT_FALSE(whole.ok);
  EXPECT_EQ(text(whole), "\"reply of command big ended before it was complete\"");
  ReplyWriter failed = Responder("big", sink).resolve_stream(piece("["), 100);
  failed.fail(json::Value("daemon request timed out"));
  whole = read_stream_whole(std::move(*got));
  EXPECT_FALSE(whole.ok);
  EXPECT_EQ(text(whole), "\"daemon request timed out\"");

  // The reader let go while the writer waits for room; a call answered before takes nothing.
  bool last = true;
  // The window of 2 is full after "[" and "a", so "cd" waits. got.reset() lets the reader go,
  // which must wake that write with false, or run would not return. last starts as true, so false
  // can only come from a write.
  ReplyWriter orphan = Responder("big", sink).resolve_stream(piece("["), 2);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await orphan.write(piece("a"));
    last = co_await orphan.write(piece("cd"));
  }, asio::detached);
  io.restart();
  io.poll();
  got.reset();
  io.run();
  EXPECT_FALSE(last);
  // The sink already has "true". The stream asked for afterwards does not replace it, and its
  // writer is turned away.
  Responder answered("big", sink);
  answered.resolve(true);
  ReplyWriter late = answered.resolve_stream(piece("["), 100);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { last = co_await late.write(piece("x")); }, asio::detached);
  io.restart();
  io.run();
  EXPECT_FALSE(last);
  EXPECT_EQ(text(*got), "true");
}

// An empty body counts as no arguments and gives an empty object. An array is valid JSON but
// refused, and so is an object that repeats a key.
TEST(Invocation, ArgumentsMustBeOneJsonObject) {
  Invocation call;
  call.name = "x";
  EXPECT_EQ(*call.args(), json::Value::object());
  call.body = common::SecretBuffer(common::byte_view("[1]"));
  EXPECT_EQ(call.args().error(), "invalid args for command x: expected an object");
  call.body = common::SecretBuffer(common::byte_view("{\"a\":1,\"a\":2}"));
  EXPECT_FALSE(call.args());
}

}  // namespace
}  // namespace zelk::webshell

namespace zelk::webshell {
namespace {

// not-a-folder is a regular file, so no "logs" can be made below it. The log is opened during
// build, which fails with an error that names the path.
TEST(LogPlugin, AFileThatCannotBeOpenedFailsTheBuild) {
  const auto dir = scratch("log-blocked");
  std::ofstream(dir / "not-a-folder") << "x";
  auto builder = Builder::create();
  ASSERT_TRUE(builder);
  builder->plugin(log_plugin(common::log::FileOutput{dir / "not-a-folder" / "logs"}, common::log::Config{}));
  auto app = builder->build(Context{});
  ASSERT_FALSE(app) << "the program must not run with its log going nowhere";
  EXPECT_NE(app.error().find("not-a-folder"), std::string::npos) << app.error();
}

}  // namespace
}  // namespace zelk::webshell
