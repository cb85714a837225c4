// The command-line tool's handles: `prepare` proves that the calling process is the `zelk` tool of
// a verified installed payload that carries the command-line module, pins that payload under a
// fresh random handle and names the payload's daemon; `assert_current` re-checks a pinned payload;
// `release` forgets a handle. One process-wide table of at most 16 handles; nothing is written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/errors/io_error.hpp"

namespace zelk::bridge::cli {

inline constexpr std::size_t kMaxHandles = 16;
inline constexpr std::string_view kToolName = "zelk";
inline constexpr std::string_view kModuleResource = "zelk_cli_bridge.node";

// {"daemon":<absolute daemon path>,"handle":<new handle>}
IoResult<std::string> prepare();
IoResult<void> assert_current(std::string_view handle);
// Releasing an unknown handle succeeds.
IoResult<void> release(std::string_view handle);

}  // namespace zelk::bridge::cli
