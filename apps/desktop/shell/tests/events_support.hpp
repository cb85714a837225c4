// Helpers of the event stream tests: variations of a JSON value and the outcome of a check as one
// text, so a table of cases reads as input and expected message.
#pragma once

#include <string>

#include "events/protocol.hpp"

namespace zelk::desktop::events::protocol::testing {

inline Value with(Value v, const std::string& key, Value member) {
  v[key] = std::move(member);
  return v;
}

inline Value without(Value v, const std::string& key) {
  v.erase(key);
  return v;
}

// "ok" or the refusal's text.
template <class Result>
std::string outcome(const Result& r) {
  return r ? std::string("ok") : r.error();
}

}  // namespace zelk::desktop::events::protocol::testing
