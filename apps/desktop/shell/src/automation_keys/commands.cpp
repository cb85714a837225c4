/*
 * Registers the automation key commands and turns their results into replies to the page. Most of
 * them go through add: the body reads its arguments, awaits the function that does the work and
 * gives back an outcome, which answer sends. A body whose argument was refused has replied already
 * and gives back nothing, which keeps a call from being answered twice. The two API token commands
 * are registered on the table directly and send their own replies.
 */
#include "automation_keys/commands.hpp"

#include "automation_keys/copy_once.hpp"
#include "automation_keys/creation.hpp"
#include "automation_keys/daemon_token.hpp"
#include "automation_keys/management.hpp"
#include "commands/args.hpp"

namespace zelk::desktop::automation_keys {
namespace {

namespace asio = boost::asio;
using webshell::AppHandle;
using webshell::Invocation;
using webshell::Responder;

// The outcome is JSON text already, so it is passed on as it stands and must not be encoded again.
void answer(const Responder& reply, const AutomationResult<std::string>& outcome) {
  if (outcome) reply.resolve_json_text(common::SecretBuffer(common::byte_view(*outcome)));
  else reply.reject(outcome.error());
}

// A body whose arguments were read already; it runs with the reply it answers.
template <class Body>
void add(commands::CommandTable& commands, std::string name, commands::ArgSpecs args, Body body) {
  // The call and the reply live in this coroutine's frame, so the references the body holds stay
  // valid while it is suspended. The bodies below capture nothing and depend on their parameters
  // alone.
  commands.add_task(std::move(name), std::move(args),
                    [body](AppHandle app, Invocation call, Responder reply) -> asio::awaitable<void> {
    auto outcome = co_await body(std::move(app), call, reply);
    // Empty means that argument has rejected the call, so nothing more may be sent.
    if (outcome) answer(reply, *outcome);
  });
}

// Reads one argument; a refusal answers the call with the argument error.
template <class T, class Read>
std::optional<T> argument(const Responder& reply, Read read) {
  // T has to be named by the caller, since it appears only in the return type. The empty result
  // means "refused and answered", and the caller must then end without replying.
  auto value = read();
  if (!value) {
    reply.reject(value.error());
    return std::nullopt;
  }
  return std::move(*value);
}

using Outcome = asio::awaitable<std::optional<AutomationResult<std::string>>>;

}  // namespace

// An argument's name is written twice, in the list of specs and in the read inside the body; the
// two have to be changed together.
void register_automation_key_commands(commands::CommandTable& commands) {
  add(commands, "api_keys_context", {}, [](AppHandle app, const Invocation&, const Responder&) -> Outcome {
    co_return co_await api_keys_context(std::move(app));
  });
  add(commands, "api_keys_local", {}, [](AppHandle app, const Invocation&, const Responder&) -> Outcome {
    co_return co_await api_keys_local(std::move(app));
  });
  add(commands, "api_keys_list", {commands::optional_text_arg("cursor")},
      [](AppHandle app, const Invocation& call, const Responder& reply) -> Outcome {
    // Two optionals are nested here: the outer one is empty when the argument was refused, the
    // inner one is the cursor's own absence, which is passed on to api_keys_list.
    auto cursor = argument<std::optional<std::string>>(reply, [&] { return commands::Args(call).optional<std::string>("cursor"); });
    if (!cursor) co_return std::nullopt;
    co_return co_await api_keys_list(std::move(app), std::move(*cursor));
  });
  add(commands, "api_keys_show", {commands::text_arg("id"), commands::object_arg<Context>("expected")},
      [](AppHandle app, const Invocation& call, const Responder& reply) -> Outcome {
    // Arguments are read one at a time and the first refusal ends the call. If both id and
    // expected are bad, the page hears only about id.
    auto id = argument<std::string>(reply, [&] { return commands::Args(call).required<std::string>("id"); });
    if (!id) co_return std::nullopt;
    auto expected = argument<Context>(reply, [&] { return commands::Args(call).required<Context>("expected"); });
    if (!expected) co_return std::nullopt;
    co_return co_await api_keys_show(std::move(app), std::move(*id), std::move(*expected));
  });
  add(commands, "api_keys_rename", {commands::text_arg("id"), commands::text_arg("name"), commands::object_arg<Context>("expected")},
      [](AppHandle app, const Invocation& call, const Responder& reply) -> Outcome {
    auto id = argument<std::string>(reply, [&] { return commands::Args(call).required<std::string>("id"); });
    if (!id) co_return std::nullopt;
    auto name = argument<std::string>(reply, [&] { return commands::Args(call).required<std::string>("name"); });
    if (!name) co_return std::nullopt;
    auto expected = argument<Context>(reply, [&] { return commands::Args(call).required<Context>("expected"); });
    if (!expected) co_return std::nullopt;
    co_return co_await api_keys_rename(std::move(app), std::move(*id), std::move(*name), std::move(*expected));
  });
  add(commands, "api_keys_revoke", {commands::text_arg("id"), commands::object_arg<Context>("expected")},
      [](AppHandle app, const Invocation& call, const Responder& reply) -> Outcome {
    auto id = argument<std::string>(reply, [&] { return commands::Args(call).required<std::string>("id"); });
    if (!id) co_return std::nullopt;
    auto expected = argument<Context>(reply, [&] { return commands::Args(call).required<Context>("expected"); });
    if (!expected) co_return std::nullopt;
    co_return co_await api_keys_revoke(std::move(app), std::move(*id), std::move(*expected));
  });
  add(commands, "api_keys_create", {commands::object_arg<CreateInput>("input")},
      [](AppHandle app, const Invocation& call, const Responder& reply) -> Outcome {
    // Only the conversion to CreateInput happens here. The limits on name, lifetime and scopes are
    // tested by api_keys_create, which answers with its own error code.
    auto input = argument<CreateInput>(reply, [&] { return commands::Args(call).required<CreateInput>("input"); });
    if (!input) co_return std::nullopt;
    co_return co_await api_keys_create(std::move(app), std::move(*input));
  });
  add(commands, "api_keys_resume", {commands::text_arg("id")},
      [](AppHandle app, const Invocation& call, const Responder& reply) -> Outcome {
    // The id is plain text at this point; api_keys_resume refuses one that is not a lower-case
    // UUID.
    auto id = argument<std::string>(reply, [&] { return commands::Args(call).required<std::string>("id"); });
    if (!id) co_return std::nullopt;
    co_return co_await api_keys_resume(std::move(app), std::move(*id));
  });
  add(commands, "api_key_copy_once", {commands::text_arg("id")},
      [](AppHandle app, const Invocation& call, const Responder& reply) -> Outcome {
    // An id outside the copy window is no error: api_key_copy_once looks there first and then
    // answers {"copied":false}, whatever form the id has.
    auto id = argument<std::string>(reply, [&] { return commands::Args(call).required<std::string>("id"); });
    if (!id) co_return std::nullopt;
    co_return co_await api_key_copy_once(std::move(app), std::move(*id));
  });
  commands.add_task("api_token_rotate", [](AppHandle app, Invocation, Responder reply) -> asio::awaitable<void> {
    auto rotated = co_await api_token_rotate(std::move(app));
    if (rotated) reply.resolve_json_text(common::SecretBuffer(common::byte_view(*rotated)));
    else reply.reject(rotated.error());
  });
  // Registered with a plain function instead of a coroutine, so it cannot await anything. The
  // token is moved into the reply without passing through a string.
  commands.add("reveal_api_token", [](const AppHandle& app, Invocation&, const Responder& reply) {
    auto token = reveal_api_token(app);
    if (token) reply.resolve_json_text(std::move(*token));
    else reply.reject(token.error());
  });
}

}  // namespace zelk::desktop::automation_keys
