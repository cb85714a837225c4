// The function table: one row per JavaScript name, in number order, each naming the core
// operation behind it. A row whose operation is not built yet stays in place with no operation
// and is not exported; filling it in is all it takes to add a function.
#include <array>
#include <string>

#include "core/cli/cli.hpp"
#include "core/records/arguments.hpp"
#include "core/registration/registered_home.hpp"
#include "core/registration/runtime_status.hpp"
#include "core/runtime/runtime.hpp"
#include "napi/call.hpp"
#include "napi/pairing_rows.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::bridge::napi {

namespace {

using common::SecretString;

IoResult<Reply> null_reply(IoResult<void> done) {
  if (!done) return fail(std::move(done.error()));
  return Reply{Null{}};
}

IoResult<Reply> text_reply(std::string text) {
  SecretString out(text);
  common::secure_zero(text.data(), text.size());
  return Reply{std::move(out)};
}

// An argument record read from its JSON text; a reader's error is dropped for the plain refusal.
template <class Record, class Reader>
IoResult<Record> record(const Arguments& args, Reader reader) {
  auto parsed = reader(args.text->view());
  if (!parsed) return fail(unavailable());
  return std::move(*parsed);
}

IoResult<std::optional<registration::DowngradeConfirmation>> downgrade_confirmation(const Setup& setup) {
  if (!setup.confirmation_consistent()) return fail(unavailable());
  if (!setup.allow_downgrade) return std::optional<registration::DowngradeConfirmation>{};
  return std::optional<registration::DowngradeConfirmation>(
      registration::DowngradeConfirmation{*setup.expect_registered, *setup.expect_installed});
}

IoResult<Reply> runtime_setup(const Arguments& args) {
  auto setup = record<Setup>(args, read_setup);
  if (!setup) return fail(std::move(setup.error()));
  auto confirmation = downgrade_confirmation(*setup);
  if (!confirmation) return fail(std::move(confirmation.error()));
  auto done = runtime::setup(setup->home, setup->lifecycle, std::move(*confirmation));
  if (!done) return fail(std::move(done.error()));
  common::json::Writer w;
  w.begin_object().key("installId").string(done->install_id);
  if (done->orphaned_install_id) w.key("orphanedInstallId").string(*done->orphaned_install_id);
  w.key("registryFile").string(common::to_utf8_lossy(done->registry_file)).end_object();
  return text_reply(w.take());
}

IoResult<Reply> runtime_prepare(const Arguments& args) {
  auto prepare = record<Prepare>(args, read_prepare);
  if (!prepare) return fail(std::move(prepare.error()));
  auto info = runtime::prepare(prepare->home);
  if (!info) return fail(std::move(info.error()));
  return text_reply(write_record(*info));
}

IoResult<Reply> runtime_publish_ready(const Arguments& args) {
  auto ready = record<Ready>(args, read_ready);
  if (!ready) return fail(std::move(ready.error()));
  return null_reply(runtime::publish_ready(ready->endpoint));
}

IoResult<Reply> runtime_assert_current(const Arguments&) { return null_reply(runtime::assert_current()); }

IoResult<Reply> runtime_read_journal(const Arguments&) {
  auto journal = runtime::read_journal();
  if (!journal) return fail(std::move(journal.error()));
  if (!*journal) return Reply{Null{}};
  return Reply{std::move(**journal)};
}

template <int Kind>
IoResult<Reply> runtime_write_secret(const Arguments& args) {
  return null_reply(runtime::write_secret(Kind, std::move(*args.text)));
}

IoResult<Reply> runtime_close(const Arguments&) { return null_reply(runtime::close()); }

IoResult<Reply> runtime_handshake(const Arguments& args) {
  auto answer = runtime::handshake(args.text->view());
  if (!answer) return fail(std::move(answer.error()));
  return text_reply(std::move(*answer));
}

IoResult<Reply> runtime_write_token(const Arguments& args) {
  return null_reply(runtime::write_token(std::move(*args.text)));
}

IoResult<Reply> runtime_verify_private(const Arguments& args) {
  return null_reply(runtime::verify_private(args.text->view()));
}

// The service functions of another platform: the argument of the first is still read as a record.
IoResult<Reply> runtime_service_begin(const Arguments& args) {
  (void)record<Prepare>(args, read_prepare);
  return fail(unavailable());
}

IoResult<Reply> always_refused(const Arguments&) { return fail(unavailable()); }

IoResult<Reply> runtime_autostart_apply(const Arguments& args) {
  auto input = record<AutostartInput>(args, read_autostart_input);
  if (!input) return fail(std::move(input.error()));
  if (!input->rules_hold()) return fail(unavailable());
  const bool disable = input->action == "disable";
  auto done = registration::with_registered(input->home, disable ? Lifecycle::manual : Lifecycle::persistent,
                                            input->provider == "windows-task", disable);
  if (!done) return fail(std::move(done.error()));
  return text_reply(disable ? "{\"enabled\":false}" : "{\"enabled\":true}");
}

void server_value(common::json::Writer& w, const autostart::ServerStatus& status) {
  w.key("mode").string(autostart::mode_name(status.mode)).key("state").string(autostart::state_name(status.state));
}

IoResult<Reply> runtime_server_status(const Arguments& args) {
  auto prepare = record<Prepare>(args, read_prepare);
  if (!prepare) return fail(std::move(prepare.error()));
  auto status = registration::server_status(prepare->home);
  if (!status) return fail(std::move(status.error()));
  common::json::Writer w;
  w.begin_object();
  server_value(w, *status);
  w.end_object();
  return text_reply(w.take());
}

IoResult<Reply> runtime_server_instructions(const Arguments& args) {
  auto prepare = record<Prepare>(args, read_prepare);
  if (!prepare) return fail(std::move(prepare.error()));
  auto instructions = registration::server_instructions(prepare->home);
  if (!instructions) return fail(std::move(instructions.error()));
  common::json::Writer w;
  w.begin_object();
  server_value(w, instructions->status);
  w.key("steps").begin_array();
  for (auto step : *instructions->steps) w.string(step);
  w.end_array().end_object();
  return text_reply(w.take());
}

IoResult<Reply> runtime_status(const Arguments& args) {
  auto prepare = record<Prepare>(args, read_prepare);
  if (!prepare) return fail(std::move(prepare.error()));
  auto status = registration::runtime_status(prepare->home);
  if (!status) return fail(std::move(status.error()));
  return text_reply(registration::status_json(*status));
}

IoResult<Reply> runtime_stop(const Arguments& args) {
  auto prepare = record<Prepare>(args, read_prepare);
  if (!prepare) return fail(std::move(prepare.error()));
  if (auto stopped = registration::runtime_stop(prepare->home); !stopped) return fail(std::move(stopped.error()));
  return text_reply("{\"stopped\":true}");
}

IoResult<Reply> runtime_cli_prepare(const Arguments&) {
  auto answer = cli::prepare();
  if (!answer) return fail(std::move(answer.error()));
  return text_reply(std::move(*answer));
}

IoResult<Reply> runtime_cli_assert(const Arguments& args) { return null_reply(cli::assert_current(args.text->view())); }

IoResult<Reply> runtime_cli_release(const Arguments& args) { return null_reply(cli::release(args.text->view())); }

constexpr std::array<Row, 32> kRows{{
    {1, "runtimeSetup", runtime_setup},
    {2, "runtimePrepare", runtime_prepare},
    {3, "runtimePublishReady", runtime_publish_ready},
    {4, "runtimeAssertCurrent", runtime_assert_current},
    {5, "runtimeReadJournal", runtime_read_journal},
    {6, "runtimeWriteJournal", runtime_write_secret<runtime::kJournalKind>},
    {7, "runtimeWriteSession", runtime_write_secret<runtime::kSessionKind>},
    {8, "runtimeClose", runtime_close},
    {9, "runtimeSetDevice", runtime_set_device},
    {10, "runtimeRegisterSocket", runtime_register_socket},
    {11, "runtimeCloseSocket", runtime_close_socket},
    {12, "runtimeAdmitRequest", runtime_admit_request},
    {13, "runtimeAssertRequest", runtime_assert_request},
    {14, "runtimeCloseRequest", runtime_close_request},
    {15, "runtimeAuthorizeBody", runtime_authorize_body},
    {16, "runtimeWithRequest", runtime_with_request},
    {17, "runtimeWriteDeviceKeys", runtime_write_secret<runtime::kDeviceKeysKind>},
    {18, "runtimeAutostartApply", runtime_autostart_apply},
    {19, "runtimeStatus", runtime_status},
    {20, "runtimeStop", runtime_stop},
    {21, "runtimeServerStatus", runtime_server_status},
    {22, "runtimeServerInstructions", runtime_server_instructions},
    {23, "runtimeServiceBegin", runtime_service_begin},
    {24, "runtimeServicePublish", always_refused},
    {25, "runtimeServiceShouldStop", always_refused},
    {26, "runtimeServiceClose", always_refused},
    {27, "runtimeHandshake", runtime_handshake},
    {28, "runtimeCliPrepare", runtime_cli_prepare},
    {29, "runtimeCliAssert", runtime_cli_assert},
    {30, "runtimeCliRelease", runtime_cli_release},
    {31, "runtimeWriteToken", runtime_write_token},
    {32, "runtimeVerifyPrivate", runtime_verify_private},
}};

}  // namespace

std::span<const Row> rows() { return kRows; }

}  // namespace zelk::bridge::napi
