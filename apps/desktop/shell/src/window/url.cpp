/*
 * Parses an absolute URL into its parts by the web's rules and writes such parts back as text.
 * parse_url cleans the input, reads the scheme, then takes one of three ways: file, opaque path,
 * or a hierarchical path with or without an authority. Hosts go through parse_host, which yields a
 * domain, an IPv4 or IPv6 address or an opaque text; hierarchical paths go through parse_path,
 * which resolves dot segments, and then join_path. Parts are stored in their encoded or converted
 * form, so Url::serialize only joins them. The first failure ends the parse and its text is
 * returned.
 */
#include "window/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "zelk/common/encoding.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::window {
namespace {

constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInvalidIdna = "invalid international domain name";

using Failure = std::unexpected<std::string>;
Failure fail(std::string_view text) { return Failure(std::string(text)); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) { return common::hex_digit_value(c, common::HexCase::either); }
bool is_hex(char c) { return hex_value(c) >= 0; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The percent-encode sets, over bytes: everything above U+007E is always encoded (its UTF-8
// bytes are all >= 0x80), and so are the C0 controls.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets grow from C0Control, which adds nothing to the bytes tested first, through Query and
// Path to Userinfo. None holds "%", so an escape already in the input stays as it is: "%20" is not
// turned into "%2520".
bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  const auto c = static_cast<char>(b);
  auto fragment = [&] { return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; };
  auto query = [&] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
  auto path = [&] { return query() || c == '?' || c == '`' || c == '{' || c == '}'; };
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return fragment();
    case EncodeSet::Query: return query();
    case EncodeSet::SpecialQuery: return query() || c == '\'';
    case EncodeSet::Path: return path();
    case EncodeSet::Userinfo:
      return path() || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void percent_encode_into(std::string& out, std::string_view bytes, EncodeSet set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  // Works on bytes, so a character beyond ASCII gives one escape for each of its UTF-8 bytes:
  // U+00E9 becomes "%C3%A9".
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (in_set(b, set)) {
      out.push_back('%');
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

struct SchemeInfo {
  bool special = false;
  std::optional<std::uint16_t> default_port;
};

SchemeInfo scheme_info(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return {true, 80};
  if (scheme == "https" || scheme == "wss") return {true, 443};
  if (scheme == "ftp") return {true, 21};
  if (scheme == "file") return {true, std::nullopt};
  return {};
}

// --- hosts ------------------------------------------------------------------------------------

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the host set because a domain has been percent-decoded by now, so a "%" left in it
// is refused as well.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One IPv4 number: decimal, "0x" hexadecimal or "0"-prefixed octal. Returns nothing when the
// part is not a number in any of these forms.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    // Saturate: any value this large is refused later anyway.
    if (value > (std::uint64_t{1} << 40)) continue;
    // The value before this step is at most 2^40, so the product cannot overflow 64 bits. Skipping
    // the step for larger values still lets the remaining characters be checked.
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
  }
  return value;
}

// Keeps empty parts and returns at least one: "1.2." gives "1", "2" and "", so back() is valid on
// any result.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether parse_host reads a domain as an IPv4 address. One trailing dot is ignored, as in
// "1.2.3.4.".
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  // An all-digit last label counts even when it is no valid number: "a.08" goes to parse_ipv4 and
  // fails there instead of passing as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::array<std::uint8_t, 4>, std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail(kInvalidIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(kInvalidIpv4);
  const std::size_t n = numbers.size();
  // The last number fills all the bytes that the others leave, so with n numbers it must be below
  // 256 to the power 5 - n. For "127.1" that is 2^24, and the address becomes 127.0.0.1.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) return fail(kInvalidIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(address >> 24),
                                     static_cast<std::uint8_t>(address >> 16),
                                     static_cast<std::uint8_t>(address >> 8),
                                     static_cast<std::uint8_t>(address)};
}

// Reads the text between the brackets in one pass. group is the next slot to fill and compress the
// slot after "::"; once the end is reached, the groups read after "::" are moved to the end of the
// array.
std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t group = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  auto at = [&](std::size_t k) -> char { return k < input.size() ? input[k] : '\0'; };
  if (at(i) == ':') {
    if (at(i + 1) != ':') return fail(kInvalidIpv6);
    i += 2;
    // The "::" uses up one slot itself, which stays zero, so it stands for at least one group.
    compress = ++group;
  }
  while (i < input.size()) {
    if (group == 8) return fail(kInvalidIpv6);
    if (at(i) == ':') {
      if (compress) return fail(kInvalidIpv6);
      ++i;
      compress = ++group;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && i < input.size() && is_hex(at(i))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(i)));
      ++i;
      ++length;
    }
    if (at(i) == '.' && i < input.size()) {
      // An IPv4 address in the last two groups.
      if (length == 0) return fail(kInvalidIpv6);
      // Goes back over the digits just read as hexadecimal, since they are the first decimal
      // number of the address.
      i -= length;
      // Four bytes fill two groups, so the last slot this may begin at is 6.
      if (group > 6) return fail(kInvalidIpv6);
      std::size_t numbers_seen = 0;
      while (i < input.size()) {
        std::optional<unsigned> ipv4_group;
        if (numbers_seen > 0) {
          if (at(i) == '.' && numbers_seen < 4) ++i;
          else return fail(kInvalidIpv6);
        }
        if (!is_digit(at(i)) || i >= input.size()) return fail(kInvalidIpv6);
        // Leading zeros are refused: once the number is 0, another digit fails, so "0" passes and
        // "01" does not.
        while (i < input.size() && is_digit(at(i))) {
          unsigned number = static_cast<unsigned>(at(i) - '0');
          if (!ipv4_group) ipv4_group = number;
          else if (*ipv4_group == 0) return fail(kInvalidIpv6);
          else ipv4_group = *ipv4_group * 10 + number;
          if (*ipv4_group > 255) return fail(kInvalidIpv6);
          ++i;
        }
        address[group] = static_cast<std::uint16_t>(address[group] * 0x100 + *ipv4_group);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++group;
      }
      if (numbers_seen != 4) return fail(kInvalidIpv6);
      break;
    } else if (i < input.size() && at(i) == ':') {
      ++i;
      if (i >= input.size()) return fail(kInvalidIpv6);
    } else if (i < input.size()) {
      return fail(kInvalidIpv6);
    }
    address[group] = static_cast<std::uint16_t>(value);
    ++group;
  }
  if (compress) {
    // For "1::2" group is 3 and compress 2, so one swap moves the 2 from slot 2 to slot 7 and
    // leaves zero behind, giving 1:0:0:0:0:0:0:2. Going from the last group downwards keeps their
    // order.
    std::size_t swaps = group - *compress;
    group = 7;
    while (group != 0 && swaps > 0) {
      std::swap(address[group], address[*compress + swaps - 1]);
      --group;
      --swaps;
    }
  } else if (group != 8) {
    return fail(kInvalidIpv6);
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero groups is written as "::".
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs, and a single zero group is
    // written as "0".
    if (j - i > best_len && j - i > 1) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // A group before the run has already written its own colon, so one more is enough: "1:" and
      // ":" give "1::".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Only the array that kind names is filled; text holds the form to be written into the URL, for an
// Ipv6 host with its brackets.
struct ParsedHost {
  Url::HostKind kind = Url::HostKind::None;
  std::string text;
  std::array<std::uint8_t, 4> ipv4{};
  std::array<std::uint16_t, 8> ipv6{};
};

// Whether some label, split at every ".", begins with "xn--" in any letter case.
bool has_ace_label(std::string_view domain) {
  for (auto label : split_dots(domain)) {
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-')
      return true;
  }
  return false;
}

// The web's domain-to-ASCII: UTS #46 processing, not transitional, without the STD3 rules, joiners
// and bidi checked, "xn--" labels decoded and checked. An ASCII domain without such a label only
// has its letters lower-cased. The host the policy decides on is then the one a browser goes to.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  // Refused before any conversion: the converter reads a C string, so a NUL would end the host
  // there and leave a shorter, different host to decide on.
  for (char c : domain)
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return fail(kInvalidDomainCharacter);
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  if (ascii && !has_ace_label(domain)) {
    out.reserve(domain.size());
    for (char c : domain) out.push_back(lower(c));
    return out;
  }
  // Percent-decoding can yield any bytes: "%FF" arrives here as one byte that is not UTF-8.
  if (!common::is_valid_utf8(domain)) return fail(kInvalidIdna);
  const std::string text(domain);
  char* converted = nullptr;
  const int rc = idn2_to_ascii_8z(text.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  // Takes the converter's buffer before rc is looked at, so it is freed with idn2_free on every
  // return; a null pointer is not passed to the deleter.
  std::unique_ptr<char, decltype(&idn2_free)> owned(converted, idn2_free);
  if (rc != IDN2_OK || !owned) return fail(kInvalidIdna);
  for (const char* p = owned.get(); *p; ++p) out.push_back(lower(*p));
  if (out.empty()) return fail(kInvalidIdna);
  return out;
}

std::expected<ParsedHost, std::string> parse_host(std::string_view input, bool special) {
  ParsedHost host;
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail(kInvalidIpv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    host.kind = Url::HostKind::Ipv6;
    host.ipv6 = *address;
    host.text = serialize_ipv6(*address);
    return host;
  }
  if (!special) {
    for (char c : input)
      if (c != '%' && forbidden_host_code_point(static_cast<unsigned char>(c)))
        return fail(kInvalidDomainCharacter);
    host.kind = input.empty() ? Url::HostKind::Empty : Url::HostKind::Opaque;
    percent_encode_into(host.text, input, EncodeSet::C0Control);
    return host;
  }
  // Decoding comes first so that the checks see the real characters: "%2F" becomes "/" and is
  // refused, and "%3127.1" is still read as an IPv4 address.
  auto ascii = domain_to_ascii(common::percent_decode_lenient(input));
  if (!ascii) return std::unexpected(ascii.error());
  // Checked again because the conversion may map a character beyond ASCII to a forbidden one, as
  // UTS #46 maps U+FF0F to "/".
  for (char c : *ascii)
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return fail(kInvalidDomainCharacter);
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(address.error());
    host.kind = Url::HostKind::Ipv4;
    host.ipv4 = *address;
    host.text = std::to_string((*address)[0]) + "." + std::to_string((*address)[1]) + "." +
                std::to_string((*address)[2]) + "." + std::to_string((*address)[3]);
    return host;
  }
  host.kind = Url::HostKind::Domain;
  host.text = std::move(*ascii);
  return host;
}

// --- paths ------------------------------------------------------------------------------------

bool single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
// Compares the encoded segment; an escaped dot survives the encoding, so "/a/%2E%2e/b" also climbs
// out of a.
bool double_dot(std::string_view s) {
  if (s == "..") return true;
  std::string l;
  for (char c : s) l.push_back(lower(c));
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool windows_drive_letter(std::string_view s, bool normalized_only) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// Appends the segments of a hierarchical path (the text after the host, up to "?" or "#").
void parse_path(std::vector<std::string>& segments, std::string_view input, bool special, bool file) {
  auto separator = [&](char c) { return c == '/' || (special && c == '\\'); };
  // The path state is entered at its first character, which is a separator when there is one.
  std::size_t i = 0;
  if (!input.empty() && separator(input[0])) i = 1;
  while (true) {
    std::size_t end = i;
    while (end < input.size() && !separator(input[end])) ++end;
    std::string_view raw = input.substr(i, end - i);
    const bool at_end = end >= input.size();
    std::string buffer;
    percent_encode_into(buffer, raw, EncodeSet::Path);
    if (double_dot(buffer)) {
      // At the root ".." is ignored, and for file a drive letter standing alone is kept: "/C:/.."
      // gives "/C:/".
      if (!segments.empty() &&
          !(file && segments.size() == 1 && windows_drive_letter(segments[0], true)))
        segments.pop_back();
      // A dot segment at the end leaves an empty segment, which becomes the closing slash:
      // "/a/b/.." gives "/a/".
      if (at_end) segments.emplace_back();
    } else if (single_dot(buffer)) {
      if (at_end) segments.emplace_back();
    } else {
      if (file && segments.empty() && windows_drive_letter(buffer, false)) buffer[1] = ':';
      segments.push_back(std::move(buffer));
    }
    // Tested at the end of the round, so even an empty input adds one empty segment and becomes
    // "/".
    if (at_end) break;
    i = end + 1;
  }
}

std::string join_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    out.push_back('/');
    out += s;
  }
  return out;
}

}  // namespace

std::string Url::serialize() const {
  std::string out = scheme + ":";
  // An empty host still has its "//" ("file:///x").
  const bool authority = host_kind != HostKind::None;
  if (authority) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // A path that would otherwise read as an authority.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  // rest and the pieces cut from it are views into text, so text must not change from here on.
  std::string_view rest = text;

  Url url;
  if (rest.empty() || !is_alpha(rest[0])) return fail(kRelativeWithoutBase);
  std::size_t colon = 0;
  while (colon < rest.size() && (is_alpha(rest[colon]) || is_digit(rest[colon]) || rest[colon] == '+' ||
                                 rest[colon] == '-' || rest[colon] == '.'))
    ++colon;
  if (colon >= rest.size() || rest[colon] != ':') return fail(kRelativeWithoutBase);
  for (char c : rest.substr(0, colon)) url.scheme.push_back(lower(c));
  rest.remove_prefix(colon + 1);
  const SchemeInfo info = scheme_info(url.scheme);
  const bool file = url.scheme == "file";

  // Splits off the fragment and the query, which every form below ends with.
  auto take_query_and_fragment = [&](std::string_view& body) {
    // The fragment is cut first, so a "?" behind "#" stays in it: "a?b#c?d" has the query "b" and
    // the fragment "c?d". An empty one is stored as present, so a closing "#" or "?" is written
    // back.
    if (auto hash = body.find('#'); hash != std::string_view::npos) {
      url.fragment.emplace();
      percent_encode_into(*url.fragment, body.substr(hash + 1), EncodeSet::Fragment);
      body = body.substr(0, hash);
    }
    if (auto q = body.find('?'); q != std::string_view::npos) {
      url.query.emplace();
      percent_encode_into(*url.query, body.substr(q + 1),
                          info.special ? EncodeSet::SpecialQuery : EncodeSet::Query);
      body = body.substr(0, q);
    }
  };

  auto is_slash = [&](char c) { return c == '/' || (info.special && c == '\\'); };
  std::vector<std::string> segments;

  if (file) {
    take_query_and_fragment(rest);
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !is_slash(rest[end])) ++end;
      std::string_view host_text = rest.substr(0, end);
      if (windows_drive_letter(host_text, false)) {
        parse_path(segments, rest, true, true);
      } else {
        if (!host_text.empty()) {
          // The whole text up to the slash is the host: a port or user name is refused, since ":"
          // and "@" are forbidden in a domain.
          auto host = parse_host(host_text, true);
          if (!host) return std::unexpected(host.error());
          if (host->text != "localhost") {
            url.host_kind = host->kind;
            url.host = std::move(host->text);
            url.ipv4 = host->ipv4;
            url.ipv6 = host->ipv6;
          }
        }
        if (url.host_kind == Url::HostKind::None) url.host_kind = Url::HostKind::Empty;
        parse_path(segments, rest.substr(end), true, true);
      }
    } else {
      parse_path(segments, rest, true, true);
      url.host_kind = Url::HostKind::Empty;
    }
    url.path = join_path(segments);
    return url;
  }

  bool has_authority = false;
  if (info.special) {
    // A web scheme always has an authority, however many slashes (of either kind) follow.
    while (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (!has_authority && (rest.empty() || rest[0] != '/')) {
    // An opaque path ("mailto:x").
    take_query_and_fragment(rest);
    // Kept as one text: dot segments are not resolved, slashes divide nothing and spaces stay.
    percent_encode_into(url.path, rest, EncodeSet::C0Control);
    return url;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    std::string_view hostport = authority;
    // The last "@" divides, so "a@b@h" has the user name "a%40b" and the host h.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      hostport = authority.substr(at + 1);
      if (hostport.empty()) return fail(kEmptyHost);
      // The first colon divides; later ones belong to the password and are encoded as "%3A".
      // Without a colon, substr takes the whole text as the user name.
      auto colon_at = userinfo.find(':');
      percent_encode_into(url.username, userinfo.substr(0, colon_at), EncodeSet::Userinfo);
      if (colon_at != std::string_view::npos)
        percent_encode_into(url.password, userinfo.substr(colon_at + 1), EncodeSet::Userinfo);
    }
    // The port starts at the first ":" outside brackets.
    std::size_t port_colon = std::string_view::npos;
    // An IPv6 host has colons of its own: in "[::1]:8080" only the last one starts the port.
    bool in_brackets = false;
    for (std::size_t k = 0; k < hostport.size(); ++k) {
      if (hostport[k] == '[') in_brackets = true;
      else if (hostport[k] == ']') in_brackets = false;
      else if (hostport[k] == ':' && !in_brackets) {
        port_colon = k;
        break;
      }
    }
    std::string_view host_text = hostport.substr(0, port_colon);
    if (host_text.empty()) {
      if (info.special || port_colon != std::string_view::npos || !url.username.empty() ||
          !url.password.empty())
        return fail(kEmptyHost);
      url.host_kind = Url::HostKind::Empty;
    } else {
      auto host = parse_host(host_text, info.special);
      if (!host) return std::unexpected(host.error());
      url.host_kind = host->kind;
      url.host = std::move(host->text);
      url.ipv4 = host->ipv4;
      url.ipv6 = host->ipv6;
    }
    if (port_colon != std::string_view::npos) {
      std::string_view port_text = hostport.substr(port_colon + 1);
      if (!port_text.empty()) {
        std::uint32_t port = 0;
        for (char c : port_text) {
          if (!is_digit(c)) return fail(kInvalidPort);
          // The limit is tested at each digit, so port never goes beyond 655359 and cannot
          // overflow, however long the text.
          port = port * 10 + static_cast<std::uint32_t>(c - '0');
          if (port > 65535) return fail(kInvalidPort);
        }
        if (port != info.default_port) url.port = static_cast<std::uint16_t>(port);
      }
    }
  }

  take_query_and_fragment(rest);
  if (!rest.empty() || info.special) parse_path(segments, rest, info.special, false);
  url.path = join_path(segments);
  return url;
}

}  // namespace zelk::desktop::window
