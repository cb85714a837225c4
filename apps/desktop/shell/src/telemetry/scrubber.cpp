#include "telemetry/scrubber.hpp"

#include "zelk/common/text.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <array>
#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include "zelk/common/utf8.hpp"

namespace zelk::desktop::telemetry {
namespace {

// Unicode White_Space, for the places where the patterns say \s: RE2's own \s is ASCII only.
#define ZELK_WS "\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

// RE2 has no Unicode \b, so the bearer pattern is searched without it and each candidate is kept
// only when the character before it is not a word character (Alphabetic, marks, decimal digits,
// connector punctuation, joiners). The symbols below are the Alphabetic characters outside the
// letter, mark and letter-number categories.
constexpr const char* kWordCharacter =
    "[\\p{L}\\p{M}\\p{Nl}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}"
    "\\x{1F130}-\\x{1F149}\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}]";

constexpr const char* kBearer = "(?i)bearer[" ZELK_WS "]+([^" ZELK_WS "]+)";
constexpr const char* kCredentials = "[^" ZELK_WS "@/:\"'<>]+:[^" ZELK_WS "@/\"'<>]+@";
constexpr const char* kEmail = "[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}";
constexpr const char* kHex = "[0-9a-fA-F]{32,}";
constexpr const char* kRecoveryCode = "(?i)[A-Z2-7]{4}(?:-[A-Z2-7]{4}){12}";
constexpr const char* kBase64 = "[A-Za-z0-9+/]{43}=|[A-Za-z0-9_-]{43}";

#undef ZELK_WS

std::unique_ptr<re2::RE2> compile(const char* pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, options);
  if (!re->ok()) {
    std::fputs("static regex\n", stderr);
    std::abort();
  }
  return re;
}

// Replaces every leftmost-first, non-overlapping match; the replacement is inserted literally.
// `accept` may turn down a match at its position, and the search goes on one byte later.
template <class Accept>
std::string replace_all(const re2::RE2& re, std::string_view text, std::string_view replacement,
                        Accept&& accept) {
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  re2::StringPiece match;
  const re2::StringPiece whole(text.data(), text.size());
  bool changed = false;
  while (pos <= text.size() &&
         re.Match(whole, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const auto start = static_cast<std::size_t>(match.data() - text.data());
    if (match.empty() || !accept(text, start)) {
      pos = start + 1;
      continue;
    }
    if (!changed) out.reserve(text.size());
    changed = true;
    out.append(text.substr(copied, start - copied));
    out.append(replacement);
    copied = start + match.size();
    pos = copied;
  }
  if (!changed) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string replace_all(const re2::RE2& re, std::string_view text, std::string_view replacement) {
  return replace_all(re, text, replacement, [](std::string_view, std::size_t) { return true; });
}

// The bearer pattern, with one difference: after each match the search goes on from the start of
// its token, not from its end, so a token that is itself "bearer" (or holds it after a non-word
// character) cannot shield the token behind it. Overlapping matches become one placeholder.
template <class Accept>
std::string replace_bearer(const re2::RE2& re, std::string_view text, Accept&& accept) {
  constexpr std::string_view replacement = "Bearer <redacted>";
  std::string out;
  std::size_t copied = 0, pos = 0;
  std::optional<std::pair<std::size_t, std::size_t>> region;  // [start, end) not yet written
  auto flush = [&] {
    out.append(text.substr(copied, region->first - copied));
    out.append(replacement);
    copied = region->second;
  };
  re2::StringPiece match[2];
  const re2::StringPiece whole(text.data(), text.size());
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, match, 2)) {
    const auto start = static_cast<std::size_t>(match[0].data() - text.data());
    if (!accept(text, start)) {
      pos = start + 1;
      continue;
    }
    const std::size_t end = start + match[0].size();
    if (region && start < region->second) {
      region->second = std::max(region->second, end);
    } else {
      if (region) flush();
      region.emplace(start, end);
    }
    pos = static_cast<std::size_t>(match[1].data() - text.data());
  }
  if (!region) return std::string(text);
  flush();
  out.append(text.substr(copied));
  return out;
}

// The character that ends just before `pos`, as its UTF-8 bytes.
std::string_view previous_character(std::string_view text, std::size_t pos) {
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  return text.substr(start, pos - start);
}


std::optional<std::string> home_from_env() {
  if (const char* home = std::getenv("HOME")) return std::string(home);
  if (const char* profile = std::getenv("USERPROFILE")) return std::string(profile);
  return std::nullopt;
}

}  // namespace

struct Scrubber::Patterns {
  std::unique_ptr<re2::RE2> bearer = compile(kBearer);
  std::unique_ptr<re2::RE2> credentials = compile(kCredentials);
  std::unique_ptr<re2::RE2> email = compile(kEmail);
  std::unique_ptr<re2::RE2> hex = compile(kHex);
  std::unique_ptr<re2::RE2> base64 = compile(kBase64);
  std::unique_ptr<re2::RE2> recovery_code = compile(kRecoveryCode);
  std::unique_ptr<re2::RE2> word_character = compile(kWordCharacter);
};

Scrubber Scrubber::create(const std::optional<std::filesystem::path>& data_folder) {
  return Scrubber(data_folder, home_from_env());
}

Scrubber::Scrubber(const std::optional<std::filesystem::path>& data_folder,
                   const std::optional<std::string>& home) {
  if (data_folder) add_prefix(prefixes_, data_folder->native(), "<data-dir>");
  // A home of three bytes or fewer ("/", "/ab") would eat every path; it gives no prefix.
  if (home && home->size() > 3) add_prefix(prefixes_, *home, "<home>");
  std::stable_sort(prefixes_.begin(), prefixes_.end(), [](const Prefix& a, const Prefix& b) {
    return a.text.size() > b.text.size();
  });
  patterns_ = std::make_unique<const Patterns>();
}

Scrubber::Scrubber(Scrubber&&) noexcept = default;
Scrubber& Scrubber::operator=(Scrubber&&) noexcept = default;
Scrubber::~Scrubber() = default;

void Scrubber::add_prefix(std::vector<Prefix>& list, std::string_view path,
                          std::string_view placeholder) {
  std::string text = common::to_utf8_lossy(path);
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  if (text.size() <= 3) return;
  std::string variant = text;
  if (variant.find('\\') != std::string::npos)
    std::replace(variant.begin(), variant.end(), '\\', '/');
  else
    std::replace(variant.begin(), variant.end(), '/', '\\');
  const bool differs = variant != text;
  list.push_back({std::move(text), std::string(placeholder)});
  if (differs) list.push_back({std::move(variant), std::string(placeholder)});
}

std::string Scrubber::scrub_once(std::string text) const {
  for (const Prefix& prefix : prefixes_) {
    if (text.find(prefix.text) != std::string::npos)
      text = common::replace_all(text, prefix.text, prefix.placeholder);
  }
  const re2::RE2& word = *patterns_->word_character;
  text = replace_bearer(*patterns_->bearer, text, [&word](std::string_view t, std::size_t start) {
    if (start == 0) return true;
    const std::string_view before = previous_character(t, start);
    return !re2::RE2::FullMatch(re2::StringPiece(before.data(), before.size()), word);
  });
  text = replace_all(*patterns_->credentials, text, "<credentials>@");
  text = replace_all(*patterns_->email, text, "<email>");
  text = replace_all(*patterns_->hex, text, "<hex>");
  text = replace_all(*patterns_->recovery_code, text, "<recovery-code>");
  text = replace_all(*patterns_->base64, text, "<base64-secret>");
  return text;
}

std::string Scrubber::scrub(std::string_view input) const {
  // The patterns read the text as UTF-8: a stray byte would end a token or password early and
  // leave its rest in the clear, and the prefixes hold U+FFFD where the folder had such a byte.
  // Reading the input the same lossy way keeps both from missing; the result goes out as UTF-8.
  std::string text = scrub_once(common::to_utf8_lossy(input));
  // A placeholder can give a later word a boundary it did not have before ("…<hex>bearer x"), so
  // the steps run again until nothing changes: scrubbing a scrubbed text must change nothing.
  // Text that had nothing to hide is not scanned twice.
  if (text == input) return text;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    std::string again = scrub_once(text);
    if (again == text) break;
    text = std::move(again);
  }
  return text;
}

bool is_identifier_key(std::string_view key) noexcept {
  return key == "event_id" || key == "trace_id" || key == "span_id" || key == "parent_span_id";
}

}  // namespace zelk::desktop::telemetry
