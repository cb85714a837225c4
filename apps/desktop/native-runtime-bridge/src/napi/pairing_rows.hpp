// The module's pairing functions (runtimeSetDevice through runtimeWithRequest): each reads its
// argument and hands it to the pairing channel of the core.
#pragma once

#include "napi/call.hpp"

namespace zelk::bridge::napi {

IoResult<Reply> runtime_set_device(const Arguments& args);
IoResult<Reply> runtime_register_socket(const Arguments& args);
IoResult<Reply> runtime_close_socket(const Arguments& args);
IoResult<Reply> runtime_admit_request(const Arguments& args);
IoResult<Reply> runtime_assert_request(const Arguments& args);
IoResult<Reply> runtime_close_request(const Arguments& args);
IoResult<Reply> runtime_authorize_body(const Arguments& args);
// Calls the JavaScript function (this = null, no arguments) while the permit holds and hands its
// value back unchanged; a function that throws leaves its exception pending for the caller.
IoResult<Reply> runtime_with_request(const Arguments& args);

}  // namespace zelk::bridge::napi
