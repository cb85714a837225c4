/*
 * Takes each numbered JavaScript call through one fixed path and turns every refusal into a thrown
 * Error. `call` takes the number from the callback data, checks the argument count, reads the
 * first argument as text, runs the row's operation and converts its reply. A step that fails goes
 * through throw_refusal and returns a null handle, so later steps can rely on the earlier ones.
 */
#include "napi/call.hpp"

#include <array>
#include <string>

#include "core/errors/runtime_error.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::bridge::napi {

namespace {

constexpr std::size_t kMaxArgumentBytes = 1048576;

IoError wrong_count() { return runtime_error::refused("call.arguments")(unavailable()); }

// Turns a reply into a JavaScript value; a text is wiped whether or not that succeeded.
IoResult<napi_value> to_javascript(napi_env env, Reply& reply) {
  napi_value out = nullptr;
  if (std::holds_alternative<Null>(reply)) {
    if (napi_get_null(env, &out) != napi_ok) return fail(unavailable());
    return out;
  }
  if (auto* value = std::get_if<napi_value>(&reply)) return *value;
  auto& text = std::get<common::SecretString>(reply);
  // The status is kept rather than tested at once, so that the text is wiped before a failure
  // returns.
  const napi_status status = napi_create_string_utf8(env, text.view().data(), text.size(), &out);
  text.clear();
  if (status != napi_ok) return fail(unavailable());
  return out;
}

}  // namespace

IoError unavailable() { return IoError::fixed(ErrorKind::PermissionDenied, "runtime unavailable"); }

unsigned expected_arguments(std::uint32_t number) {
  switch (number) {
    case 4:
    case 5:
    case 8:
    case 24:
    case 25:
    case 26:
    case 28:
      return 0;
    case 16:
      return 2;
    // Numbers outside the table land here too and count as taking one argument; `call` refuses
    // them later, when it finds no row.
    default:
      return 1;
  }
}

std::string_view name_of(std::uint32_t number) {
  for (const Row& row : rows()) {
    if (row.number == number) return row.name;
  }
  return "unknown";
}

IoResult<common::SecretString> string_arg(napi_env env, napi_value value) {
  std::size_t length = 0;
  // With a null buffer Node-API reports only the UTF-8 length, so an oversized string is refused
  // before anything is allocated. Exactly 1048576 bytes still pass.
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok || length > kMaxArgumentBytes)
    return fail(unavailable());
  // Node-API also writes a terminating NUL: "abc" has length 3, needs 4 bytes, reports 3 copied,
  // and is cut back to 3 below.
  common::SecretBuffer buffer(length + 1);
  std::size_t copied = 0;
  if (napi_get_value_string_utf8(env, value, reinterpret_cast<char*>(buffer.data()), buffer.size(), &copied) !=
          napi_ok ||
      copied != length)
    return fail(unavailable());
  buffer.resize(length);
  const std::string_view text(reinterpret_cast<const char*>(buffer.data()), length);
  if (!common::is_valid_utf8(text)) return fail(unavailable());
  return common::SecretString(std::move(buffer));
}

void throw_report(napi_env env, std::uint32_t number, std::string_view report) {
  bool pending = false;
  // Keeps the exception that is already on its way, such as one thrown by the function given to
  // runtimeWithRequest.
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return;
  // Number 8 with the report "class=panic" gives "Verified native runtime is unavailable.
  // [op=runtimeClose class=panic]".
  std::string message(kThrownPrefix);
  message += " [op=";
  message += name_of(number);
  message += ' ';
  message += report;
  message += ']';
  // The message is passed as a C string, which a NUL inside would cut short, so the bare prefix is
  // used instead.
  if (message.find('\0') != std::string::npos) message = std::string(kThrownPrefix);
  napi_throw_error(env, std::string(kErrorCode).c_str(), message.c_str());
}

void throw_refusal(napi_env env, std::uint32_t number, const IoError& error) {
  throw_report(env, number, runtime_error::report_fields(error));
}

napi_value call(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  std::uint32_t number = 0;
  // The number is read on its own first so that a failure of the next read can still name the
  // function; if this read fails, 0 is reported as "unknown".
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) == napi_ok)
    number = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(data));

  std::array<napi_value, 3> argv{};
  // On return argc holds the number of arguments actually passed, even beyond the three slots, so
  // surplus ones fail the count check.
  std::size_t argc = argv.size();
  if (napi_get_cb_info(env, info, &argc, argv.data(), nullptr, &data) != napi_ok) {
    throw_refusal(env, number, unavailable());
    return nullptr;
  }

  try {
    const Row* row = nullptr;
    for (const Row& r : rows()) {
      // A row without an operation counts as no row at all.
      if (r.number == number && r.operation != nullptr) row = &r;
    }
    const unsigned expected = expected_arguments(number);
    if (argc != expected) {
      throw_refusal(env, number, number == 16 ? unavailable() : wrong_count());
      return nullptr;
    }

    common::SecretString text;
    Arguments args;
    args.env = env;
    if (expected >= 1) {
      auto read = string_arg(env, argv[0]);
      if (!read) {
        throw_refusal(env, number, read.error());
        return nullptr;
      }
      text = std::move(*read);
      args.text = &text;
    }
    if (expected == 2) args.second = argv[1];
    if (row == nullptr) {
      throw_refusal(env, number, unavailable());
      return nullptr;
    }

    auto reply = row->operation(args);
    // Operations that only viewed the text leave it here, so it is wiped before the reply is
    // examined.
    text.clear();
    if (!reply) {
      throw_refusal(env, number, reply.error());
      return nullptr;
    }
    auto value = to_javascript(env, *reply);
    if (!value) {
      throw_refusal(env, number, value.error());
      return nullptr;
    }
    return *value;
  } catch (...) {
    throw_report(env, number, "class=panic");
    return nullptr;
  }
}

}  // namespace zelk::bridge::napi
