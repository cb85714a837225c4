// How runtime refusals are built and rewritten: a fresh typed refusal (`named`), a code added to
// an error that has none (`tag`), the set-up refusal of a home path (`refusal_at`), the diagnosis
// of any error (`diagnose`), the wrappers that record the check step at which a multi-step check
// failed (`checked` keeps the step's own refusal, `refused` hides it behind "runtime unavailable"
// while keeping its class), and the one-line report the module surface appends to every error it
// throws (`report_fields`). Pure functions over values; the types themselves are in io_error.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors/io_error.hpp"

namespace zelk::bridge::runtime_error {

// Check-step and reason vocabularies are fixed texts; these are the ones this layer names itself.
inline constexpr std::string_view kHomeNotPrivate = "home_not_private";
inline constexpr std::string_view kParentNotPrivate = "parent_not_private";

// A new refusal carrying RuntimeCheckError {code, detail}, of the code's own kind.
IoError named(RuntimeErrorCode code, std::optional<std::string> detail = std::nullopt);

// Adds a typed refusal to an error that carries none (keeping its kind); an error that already
// carries one is returned unchanged and `detail` is dropped. A diagnosis without a typed refusal
// is replaced, losing its step, reason and errno.
IoError tag(IoError error, RuntimeErrorCode code, std::optional<std::string> detail = std::nullopt);

// PermissionDenied with Diagnosed {reason, the errno of `error` when it is an OS error,
// typed: {code, path}}. `path` may hold any bytes; it is shown with replacement characters.
IoError refusal_at(const IoError& error, RuntimeErrorCode code, std::string_view path, std::string_view reason);

// The kind and diagnosis that describe an error.
std::pair<ErrorKind, Diagnosed> diagnose(const IoError& error);

// Mapping functions for std::expected::transform_error and friends. `step` must be a fixed text.
struct Checked {
  std::string_view step;
  IoError operator()(const IoError& error) const;
};
struct Refused {
  std::string_view step;
  IoError operator()(const IoError& error) const;
};
// Same kind, the diagnosis of `diagnose` with the step recorded unless one already was.
inline Checked checked(std::string_view step) { return Checked{step}; }
// PermissionDenied "runtime unavailable": keeps step (first one wins), reason and errno, hides the
// typed refusal but keeps its code as the class.
inline Refused refused(std::string_view step) { return Refused{step}; }

// "check=<step> class=<code text> reason=<word> os=<errno> kind=<Kind> registered=<v> installed=<v>",
// each field only where it applies.
std::string report_fields(const IoError& error);

}  // namespace zelk::bridge::runtime_error
