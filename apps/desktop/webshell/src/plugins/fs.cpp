/*
 * Reads and writes files for pages, within the paths an FsScope allows. FsPlugin::handle picks the
 * command; its method extracts the path, checks it against the scope and then posts the disk work
 * to the blocking pool, where the reply is settled. The scope is shared through the app's state,
 * so files picked in a dialog become allowed here as well. Because start sets the scope, it has to
 * run before handle.
 */
#include <fcntl.h>

#include <limits>

#include <boost/asio/post.hpp>

#include "zelk/common/encoding.hpp"
#include "zelk/common/files.hpp"
#include "zelk/webshell/plugins.hpp"

namespace zelk::webshell {
namespace {

namespace json = common::json;

// A path argument is a plain path or a file: URL.
std::string path_text(std::string text) {
  constexpr std::string_view file_url = "file://";
  if (text.starts_with(file_url)) {
    return common::percent_decode_lenient(std::string_view(text).substr(file_url.size()));
  }
  return text;
}

class FsPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "fs"; }

  std::expected<void, std::string> start(const AppHandle& app) override {
    scope_ = std::make_shared<FsScope>();
    // If a scope is already managed, that one is adopted; keeping the new object would leave this
    // plugin checking a scope that receives none of the dialogs' grants.
    if (!app.manage(scope_)) scope_ = app.try_state<FsScope>();
    return {};
  }

  bool handle(const AppHandle& app, Invocation& call, const Responder& reply) override {
    if (call.parts.command == "read_text_file") {
      read_text_file(app, call, reply);
      return true;
    }
    if (call.parts.command == "write_text_file") {
      write_text_file(app, call, reply);
      return true;
    }
    return false;
  }

 private:
  void read_text_file(const AppHandle& app, Invocation& call, const Responder& reply) {
    auto args = call.args();
    if (!args) {
      reply.reject(args.error());
      return;
    }
    auto path = args->find("path");
    if (path == args->end() || !path->is_string()) {
      reply.reject("invalid args `path` for command `read_text_file`: expected a path");
      return;
    }
    const std::string text = path_text(path->get<std::string>());
    // Checked before anything is posted, so a refused path never reaches the pool.
    if (!scope_->is_allowed(text)) {
      reply.reject("forbidden path: " + text);
      return;
    }
    const auto resolved = resolved_path(text);
    // Everything is captured by value because the task can outlive the call.
    boost::asio::post(app.runtime().blocking_pool(), [reply, text, resolved] {
      auto fd = common::open_at(AT_FDCWD, resolved, O_RDONLY);
      if (!fd) {
        reply.reject("failed to open file at path: " + text + " with error: " + common::error_text(fd.error()));
        return;
      }
      auto bytes = common::read_all(fd->get(), std::numeric_limits<std::size_t>::max());
      if (!bytes) {
        reply.reject("failed to read file at path: " + text + " with error: " + common::error_text(bytes.error()));
        return;
      }
      reply.resolve_bytes(common::SecretBuffer(std::span<const std::uint8_t>(*bytes)));
      // The file may hold secrets, so the plain buffer is wiped, but not before the reply has been
      // built from it.
      common::secure_zero(bytes->data(), bytes->size());
    });
  }

  void write_text_file(const AppHandle& app, Invocation& call, const Responder& reply) {
    std::string text;
    json::Value options = json::Value::object();
    common::SecretBuffer data;
    // A raw byte body leaves no place for arguments, so the path and options travel in headers;
    // otherwise all of them are JSON fields.
    if (call.body_kind == Invocation::BodyKind::Bytes) {
      auto header = call.header("path");
      if (!header) {
        reply.reject("missing file path in the `path` header");
        return;
      }
      text = path_text(common::percent_decode_lenient(*header));
      if (auto opts = call.header("options"); opts && !opts->empty()) {
        // Options that do not parse as an object are ignored and the defaults below stand.
        auto parsed = json::read_value(*opts);
        if (parsed && parsed->is_object()) options = std::move(*parsed);
      }
      data = std::move(call.body);
    } else {
      auto args = call.args();
      if (!args) {
        reply.reject(args.error());
        return;
      }
      auto path = args->find("path");
      auto contents = args->find("data");
      if (path == args->end() || !path->is_string() || contents == args->end() || !contents->is_string()) {
        reply.reject("invalid args for command `write_text_file`: expected `path` and `data`");
        return;
      }
      text = path_text(path->get<std::string>());
      data = common::SecretBuffer(common::byte_view(contents->get_ref<const std::string&>()));
      if (auto opts = args->find("options"); opts != args->end() && opts->is_object()) options = *opts;
    }
    if (!scope_->is_allowed(text)) {
      reply.reject("forbidden path: " + text);
      return;
    }
    const bool append = options.value("append", false);
    const bool create = options.value("create", true);
    const bool create_new = options.value("createNew", false);
    // With no options the file is created if missing and emptied if present. `append` with
    // `create` false adds to an existing file and fails on a missing one; `createNew` implies
    // creation even when `create` is false, and fails if the file exists.
    int flags = O_WRONLY | (append ? O_APPEND : O_TRUNC);
    if (create || create_new) flags |= O_CREAT;
    if (create_new) flags |= O_EXCL;
    const auto resolved = resolved_path(text);
    // Shared so that copies of the task refer to one buffer of contents.
    auto shared = std::make_shared<common::SecretBuffer>(std::move(data));
    boost::asio::post(app.runtime().blocking_pool(), [reply, text, resolved, flags, shared] {
      auto fd = common::open_at(AT_FDCWD, resolved, flags, 0644);
      if (!fd) {
        reply.reject("failed to open file at path: " + text + " with error: " + common::error_text(fd.error()));
        return;
      }
      if (auto written = common::write_all(fd->get(), shared->span()); !written) {
        reply.reject("failed to write file at path: " + text + " with error: " +
                     common::error_text(written.error()));
        return;
      }
      reply.resolve(nullptr);
    });
  }

  std::shared_ptr<FsScope> scope_;
};

}  // namespace

std::shared_ptr<Plugin> fs_plugin() { return std::make_shared<FsPlugin>(); }

}  // namespace zelk::webshell
