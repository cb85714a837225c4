// The function table: one row per JavaScript name, in number order, each naming the core
// operation behind it. A row whose operation is not built yet stays in place with no operation
// and is not exported; filling it in is all it takes to add a function.
#include <array>
#include <string>

#include "core/records/arguments.hpp"
#include "core/runtime/runtime.hpp"
#include "napi/call.hpp"
#include "napi/pairing_rows.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::bridge::napi {

namespace {

using common::SecretString;

// Success without a value becomes JavaScript null, while the core's error passes through
// unchanged.
IoResult<Reply> null_reply(IoResult<void> done) {
  if (!done) return fail(std::move(done.error()));
  return Reply{Null{}};
}

// Takes the string by value so that callers can move theirs in instead of leaving a second copy
// behind.
IoResult<Reply> text_reply(std::string text) {
  SecretString out(text);
  // A std::string does not wipe its memory when destroyed, so the characters are zeroed here once
  // the SecretString has been built from them.
  common::secure_zero(text.data(), text.size());
  return Reply{std::move(out)};
}

// An argument record read from its JSON text; a reader's error is dropped for the plain refusal.
template <class Record, class Reader>
IoResult<Record> record(const Arguments& args, Reader reader) {
  // The pointer is not checked: rows 1, 2 and 3, which come through here, take one argument, so
  // `call` has set it. Listing one of them under zero arguments in expected_arguments would make
  // it null.
  auto parsed = reader(args.text->view());
  if (!parsed) return fail(unavailable());
  return std::move(*parsed);
}

// Has three outcomes: a refusal for an inconsistent setup, an empty optional when no downgrade is
// allowed, and otherwise the two expected values.
IoResult<std::optional<registration::DowngradeConfirmation>> downgrade_confirmation(const Setup& setup) {
  if (!setup.confirmation_consistent()) return fail(unavailable());
  if (!setup.allow_downgrade) return std::optional<registration::DowngradeConfirmation>{};
  // Both values are dereferenced without a check, so this depends on the consistency test above
  // having refused a setup that allows a downgrade but lacks one of them.
  return std::optional<registration::DowngradeConfirmation>(
      registration::DowngradeConfirmation{*setup.expect_registered, *setup.expect_installed});
}

// The record and its downgrade confirmation are both settled before runtime::setup is called, so a
// malformed request never reaches it.
IoResult<Reply> runtime_setup(const Arguments& args) {
  auto setup = record<Setup>(args, read_setup);
  if (!setup) return fail(std::move(setup.error()));
  auto confirmation = downgrade_confirmation(*setup);
  if (!confirmation) return fail(std::move(confirmation.error()));
  auto done = runtime::setup(setup->home, setup->lifecycle, std::move(*confirmation));
  if (!done) return fail(std::move(done.error()));
  common::json::Writer w;
  w.begin_object().key("installId").string(done->install_id);
  // The key is left out, not set to null, when there is no orphaned installation.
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

// The result has two layers: an error is a refusal, while a successful but empty read answers
// null, which JavaScript can tell apart from an empty string.
IoResult<Reply> runtime_read_journal(const Arguments&) {
  auto journal = runtime::read_journal();
  if (!journal) return fail(std::move(journal.error()));
  if (!*journal) return Reply{Null{}};
  return Reply{std::move(**journal)};
}

// Operation is a plain function pointer and cannot carry a value, so the kind is a template
// argument and rows 6, 7 and 17 each get their own instance.
template <int Kind>
IoResult<Reply> runtime_write_secret(const Arguments& args) {
  // The text is handed over as an rvalue, so the dispatcher's SecretString may be left moved from;
  // nothing reads its content afterwards.
  return null_reply(runtime::write_secret(Kind, std::move(*args.text)));
}

IoResult<Reply> runtime_close(const Arguments&) { return null_reply(runtime::close()); }

IoResult<Reply> runtime_handshake(const Arguments& args) {
  // Unlike the record readers, a failure here keeps the core's own error instead of the plain
  // refusal.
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

// Rows are found by their number, not their position, and that number must agree with
// expected_arguments: a new operation that takes no argument has to be listed there, or calls
// without arguments are refused. The array size is fixed, so an additional row needs a larger
// count to compile.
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
    {18, "runtimeAutostartApply", nullptr},
    {19, "runtimeStatus", nullptr},
    {20, "runtimeStop", nullptr},
    {21, "runtimeServerStatus", nullptr},
    {22, "runtimeServerInstructions", nullptr},
    {23, "runtimeServiceBegin", nullptr},
    {24, "runtimeServicePublish", nullptr},
    {25, "runtimeServiceShouldStop", nullptr},
    {26, "runtimeServiceClose", nullptr},
    {27, "runtimeHandshake", runtime_handshake},
    {28, "runtimeCliPrepare", nullptr},
    {29, "runtimeCliAssert", nullptr},
    {30, "runtimeCliRelease", nullptr},
    {31, "runtimeWriteToken", runtime_write_token},
    {32, "runtimeVerifyPrivate", runtime_verify_private},
}};

}  // namespace

// The table has static storage, so the span, and the row pointer `call` takes from it, stay valid
// while the module is loaded.
std::span<const Row> rows() { return kRows; }

}  // namespace zelk::bridge::napi
