// Recognises, in a text the daemon wrote (a line of its standard error, an exit message), the
// report the runtime bridge appends to each refusal, "Verified native runtime is unavailable.
// [op=… check=… class=… reason=…]", and takes out its operation, check step, refusal class and
// reason. Pure: every field must come from the fixed vocabularies, or the text is no report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::bridge::runtime_error {

inline constexpr std::string_view kUnavailableMarker = "Verified native runtime is unavailable. [";

struct UnavailableReport {
  std::string op;
  std::optional<std::string> check;
  std::optional<std::string> refusal_class;
  std::optional<std::string> reason;
  bool operator==(const UnavailableReport&) const = default;
};

// The last report in `text`, or nothing.
std::optional<UnavailableReport> parse_unavailable_report(std::string_view text);

}  // namespace zelk::bridge::runtime_error
