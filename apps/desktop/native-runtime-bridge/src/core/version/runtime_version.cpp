/*
 * Turns version texts into three numbers plus optional pre-release identifiers, then orders two
 * such values. The text is cut at its first dash, both halves are split at dots, and each piece
 * must pass its own check or the whole parse gives nullopt. Ordering relies on those checks,
 * notably the ban on leading zeros, so values built without parsing may compare wrongly. The two
 * downgrade tests parse both sides first and answer false if either fails.
 */
#include "core/version/runtime_version.hpp"

#include <algorithm>

namespace zelk::bridge::runtime_version {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

std::optional<std::uint64_t> core_number(std::string_view part) {
  if (part.empty() || !all_digits(part)) return std::nullopt;
  if (part.size() > 1 && part[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap: 18446744073709551615 is accepted, while
    // the same number ending in 6 gives nullopt.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool valid_identifier(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  // Only purely numeric identifiers are barred from a leading zero: "01" fails, "0" and "01a"
  // pass.
  if (all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  return true;
}

// Empty pieces are kept, so "1..2" gives "1", "" and "2", and the callers' checks then reject the
// empty one. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Numeric identifiers are compared as text, so their length is not bound by an integer type: "9"
// sorts below "10" by size. A numeric one sorts below any other.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  bool an = all_digits(a);
  bool bn = all_digits(b);
  if (an && bn) {
    // Leading zeros are excluded, so the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an) return std::strong_ordering::less;
  if (bn) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<RuntimeVersion> parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  for (unsigned char c : text)
    if (c >= 0x80) return std::nullopt;
  if (text.find('+') != std::string_view::npos) return std::nullopt;

  std::string_view core = text;
  std::optional<std::string_view> pre;
  // Later dashes stay in the pre-release part: "1.0.0-a-b" gives "a-b".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre->empty()) return std::nullopt;
  }

  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  RuntimeVersion v;
  auto major = core_number(parts[0]);
  auto minor = core_number(parts[1]);
  auto patch = core_number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;

  if (pre) {
    std::vector<std::string> ids;
    for (auto id : split(*pre, '.')) {
      if (!valid_identifier(id)) return std::nullopt;
      ids.emplace_back(id);
    }
    v.pre = std::move(ids);
  }
  return v;
}

std::strong_ordering compare(const RuntimeVersion& a, const RuntimeVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (!a.pre && !b.pre) return std::strong_ordering::equal;
  // A release outranks its own pre-releases: 1.0.0 is above 1.0.0-rc.
  if (!a.pre) return std::strong_ordering::greater;
  if (!b.pre) return std::strong_ordering::less;
  const auto& x = *a.pre;
  const auto& y = *b.pre;
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
    if (auto c = compare_identifiers(x[i], y[i]); c != 0) return c;
  // With all shared identifiers equal, the longer list wins: rc.1 is above rc.
  return x.size() <=> y.size();
}

bool is_downgrade(std::string_view registered, std::string_view installed) {
  auto r = parse(registered);
  auto i = parse(installed);
  return r && i && compare(*r, *i) == std::strong_ordering::greater;
}

// Not the negation of is_downgrade: for an unparsable text both return false.
bool is_non_downgrade(std::string_view a, std::string_view b) {
  auto x = parse(a);
  auto y = parse(b);
  return x && y && compare(*x, *y) != std::strong_ordering::greater;
}

}  // namespace zelk::bridge::runtime_version
