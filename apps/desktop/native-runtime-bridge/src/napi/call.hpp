// The module's JavaScript surface: one dispatcher (`call`) behind every numbered function, the
// reading of string arguments, the forms a result takes in JavaScript, and the one thrown Error
// every refusal becomes. The operations themselves live in the core; a row of the function table
// (functions.cpp) only says how many arguments a number takes and which core call it makes.
//
// Nothing here keeps state, and no exception leaves it: a throw inside an operation becomes the
// thrown Error with the report "class=panic".
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#define NAPI_VERSION 8
#include <node_api.h>

#include "core/errors/io_error.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::bridge::napi {

inline constexpr int kApiVersion = 8;
inline constexpr std::string_view kErrorCode = "runtime.bootstrap_unavailable";
inline constexpr std::string_view kInitFailure = "Native runtime binding could not initialize.";
inline constexpr std::string_view kThrownPrefix = "Verified native runtime is unavailable.";

// What an operation answers: JavaScript null, a string (plain or JSON text; wiped once the
// JavaScript string is made), or a value JavaScript produced (handed back unchanged).
struct Null {};
using Reply = std::variant<Null, common::SecretString, napi_value>;

// The arguments of one call as the dispatcher read them.
struct Arguments {
  napi_env env = nullptr;
  // The first argument's text when the row takes one or two arguments (wiped after the call).
  common::SecretString* text = nullptr;
  // The second argument, untouched, for the row that takes a function.
  napi_value second = nullptr;
};

using Operation = IoResult<Reply> (*)(const Arguments&);

struct Row {
  std::uint32_t number;
  std::string_view name;
  Operation operation;  // null while the operation is not built; the row is then not exported
};

// The function table in number order, and the expected argument count of a number.
std::span<const Row> rows();
unsigned expected_arguments(std::uint32_t number);
// The JavaScript name of a number, or "unknown".
std::string_view name_of(std::uint32_t number);

// The plain refusal "runtime unavailable".
IoError unavailable();

// Reads a JavaScript string of at most 1 MiB of UTF-8; anything else is the plain refusal.
IoResult<common::SecretString> string_arg(napi_env env, napi_value value);

// The callback behind every numbered function; its number is the callback data.
napi_value call(napi_env env, napi_callback_info info);

// Throws the refusal as the one Error form, unless an exception is already pending.
void throw_refusal(napi_env env, std::uint32_t number, const IoError& error);
void throw_report(napi_env env, std::uint32_t number, std::string_view report);

}  // namespace zelk::bridge::napi
