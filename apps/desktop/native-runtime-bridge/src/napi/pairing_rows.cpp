/*
 * Carries out the pairing rows of the function table and shapes the core's results into replies,
 * null through `done` and a string through `text`. The argument text is used without a null check,
 * which holds because the dispatcher gives each of these rows a text before running it.
 */
#include "napi/pairing_rows.hpp"

#include <string>

#include "core/pairing/lease_gate.hpp"
#include "core/pairing/pairing.hpp"
#include "core/records/arguments.hpp"

namespace zelk::bridge::napi {
namespace {

IoResult<Reply> done(IoResult<void> result) {
  if (!result) return fail(std::move(result.error()));
  return Reply{Null{}};
}

IoResult<Reply> text(IoResult<std::string> result) {
  if (!result) return fail(std::move(result.error()));
  Reply reply{common::SecretString(*result)};
  // The SecretString was built from an lvalue, so the plain string still holds the characters and
  // is wiped separately.
  common::secure_zero(result->data(), result->size());
  return reply;
}

// Loading the module makes prepare start pairing and close stop it.
const bool kHooksInstalled = [] {
  pairing::install_runtime_hooks();
  return true;
}();

}  // namespace

IoResult<Reply> runtime_set_device(const Arguments& args) { return done(pairing::set_device(args.text->view())); }
IoResult<Reply> runtime_register_socket(const Arguments& args) {
  return text(pairing::register_socket(args.text->view()));
}
IoResult<Reply> runtime_close_socket(const Arguments& args) { return done(pairing::close_socket(args.text->view())); }
IoResult<Reply> runtime_admit_request(const Arguments& args) { return text(pairing::admit(args.text->view())); }
IoResult<Reply> runtime_assert_request(const Arguments& args) {
  return done(pairing::assert_request(args.text->view()));
}
IoResult<Reply> runtime_close_request(const Arguments& args) {
  return done(pairing::close_request(args.text->view()));
}

IoResult<Reply> runtime_authorize_body(const Arguments& args) {
  auto proof = read_body_proof(args.text->view());
  // The reader's own error is dropped for the plain refusal.
  if (!proof) return fail(unavailable());
  return done(pairing::authorize_body(proof->handle, proof->sha));
}

IoResult<Reply> runtime_with_request(const Arguments& args) {
  (void)kHooksInstalled;
  napi_value value = nullptr;
  // The lambda captures locals by reference, so with_request must run it before returning and must
  // not keep it.
  auto ran = pairing::with_request(args.text->view(), [&]() -> IoResult<void> {
    napi_value self = nullptr;
    if (napi_get_null(args.env, &self) != napi_ok ||
        napi_call_function(args.env, self, args.second, 0, nullptr, &value) != napi_ok) {
      // If the JavaScript function threw, its exception is still pending, and throw_report then
      // leaves it in place instead of throwing this refusal.
      return fail(unavailable());
    }
    return {};
  });
  if (!ran) return fail(std::move(ran.error()));
  return Reply{value};
}

}  // namespace zelk::bridge::napi
