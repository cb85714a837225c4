// The fixed checks that the native sign-in records apply to their members (lowercase UUIDs,
// base32 device ids, padded public keys, unpadded 32-byte keys, access token texts, wire times,
// printable names, e-mail addresses and user codes), and the member type `WireText` that reads a
// JSON string into wiped storage and holds it to one of them. Every refusal reads "invalid native
// wire value", never carries the refused text, and wipes it. This module knows no record.
#pragma once

#include <string_view>

#include "zelk/common/json_record.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::cloud {

inline constexpr std::string_view kInvalidWireValue = "invalid native wire value";

// The tests on a text. None of them keeps state or fails otherwise than by answering false.
bool is_wire_uuid(std::string_view text) noexcept;          // lowercase UUID version 4
bool is_base32_id(std::string_view text) noexcept;          // 26 of A-Z, 2-7
bool is_wire_public_key(std::string_view text) noexcept;    // 44 bytes of padded base64, 32 bytes
bool is_wire_key32(std::string_view text) noexcept;         // 43 bytes of base64url, 32 bytes
bool is_access_token_text(std::string_view text) noexcept;  // 1 to 8192 characters
bool is_wire_timestamp_text(std::string_view text) noexcept;
bool is_printable_text_view(std::string_view text) noexcept;
bool is_wire_email(std::string_view text) noexcept;
bool is_user_code(std::string_view text) noexcept;
bool is_hw_hash(std::string_view text) noexcept;            // 64 lowercase hex digits
bool is_app_version_text(std::string_view text) noexcept;   // 1 to 64 bytes of 0x20-0x7E

// Whole-text match of an anchored pattern with Unicode semantics. The fixed patterns compile;
// one that does not stops the program ("native wire pattern").
bool wire_pattern_matches(std::string_view text, std::string_view pattern);

// Take a held text: it comes back when accepted; when refused it is wiped and released and the
// result is empty.
std::optional<common::SecretString> is_wire_timestamp(common::SecretString text);
std::optional<common::SecretString> is_printable_text(common::SecretString text);

namespace rules {
struct Uuid { static bool accepts(std::string_view t) noexcept { return is_wire_uuid(t); } };
struct Base32Id { static bool accepts(std::string_view t) noexcept { return is_base32_id(t); } };
struct PublicKey { static bool accepts(std::string_view t) noexcept { return is_wire_public_key(t); } };
// Keys, tokens and kept bodies are secrets (`secret`): no refusal of a record holding one quotes
// any of its values. Identifiers, times and names are not.
struct Key32 {
  static constexpr bool secret = true;
  static bool accepts(std::string_view t) noexcept { return is_wire_key32(t); }
};
struct AccessToken {
  static constexpr bool secret = true;
  static bool accepts(std::string_view t) noexcept { return is_access_token_text(t); }
};
struct Timestamp { static bool accepts(std::string_view t) noexcept { return is_wire_timestamp_text(t); } };
struct Printable { static bool accepts(std::string_view t) noexcept { return is_printable_text_view(t); } };
struct Email { static bool accepts(std::string_view t) noexcept { return is_wire_email(t); } };
struct UserCode { static bool accepts(std::string_view t) noexcept { return is_user_code(t); } };
struct HwHash { static bool accepts(std::string_view t) noexcept { return is_hw_hash(t); } };
struct AppVersion { static bool accepts(std::string_view t) noexcept { return is_app_version_text(t); } };
// Any JSON string (bodies kept beside their requests).
struct AnyText {
  static constexpr bool secret = true;
  static bool accepts(std::string_view) noexcept { return true; }
};
}  // namespace rules

// A member text held to `Rule` when read. Writers put out what it holds without checking.
template <class Rule>
struct WireText {
  common::SecretString value;

  WireText() = default;
  explicit WireText(std::string_view text) : value(text) {}
  WireText(WireText&&) noexcept = default;
  WireText& operator=(WireText&&) noexcept = default;
  [[nodiscard]] WireText copy() const { return WireText(view()); }

  [[nodiscard]] std::string_view view() const noexcept { return value.view(); }
  friend bool operator==(const WireText& a, const WireText& b) noexcept { return a.value == b.value; }
  friend bool operator==(const WireText& a, std::string_view b) noexcept { return a.value == b; }
};

using WireUuid = WireText<rules::Uuid>;
using Base32Id = WireText<rules::Base32Id>;
using WirePublicKey = WireText<rules::PublicKey>;
using WireKey32 = WireText<rules::Key32>;
using AccessTokenText = WireText<rules::AccessToken>;
using WireTimestamp = WireText<rules::Timestamp>;
using PrintableText = WireText<rules::Printable>;
using WireEmail = WireText<rules::Email>;
using UserCode = WireText<rules::UserCode>;
using HwHash = WireText<rules::HwHash>;
using AppVersionText = WireText<rules::AppVersion>;
using AnyText = WireText<rules::AnyText>;

// Member readers at the reader's position: the accepted text, or "invalid native wire value"
// with the text wiped (a value that is not a string is the reader's type error).
common::json::Result<WireUuid> deserialize_wire_uuid(common::json::Reader& reader);
common::json::Result<Base32Id> deserialize_base32_id(common::json::Reader& reader);
common::json::Result<WirePublicKey> deserialize_wire_public_key(common::json::Reader& reader);
common::json::Result<WireKey32> deserialize_wire_key32(common::json::Reader& reader);
common::json::Result<WireTimestamp> deserialize_wire_timestamp(common::json::Reader& reader);
common::json::Result<WireEmail> deserialize_wire_email(common::json::Reader& reader);
common::json::Result<UserCode> deserialize_user_code(common::json::Reader& reader);

}  // namespace zelk::desktop::cloud

namespace zelk::common::json {

template <class Rule>
struct Codec<desktop::cloud::WireText<Rule>> {
  static constexpr std::string_view expected = "a string";
  static constexpr bool holds_secrets = requires { requires Rule::secret; };
  static Result<void> read(Reader& r, desktop::cloud::WireText<Rule>& out) {
    out.value.clear();
    if (auto res = r.read_string_into(out.value); !res) {
      out.value.clear();
      return res;
    }
    if (!Rule::accepts(out.value.view())) {
      out.value.clear();
      return std::unexpected(r.data_error(std::string(desktop::cloud::kInvalidWireValue)));
    }
    return {};
  }
  static void write(Writer& w, const desktop::cloud::WireText<Rule>& v) { w.string(v.view()); }
};

}  // namespace zelk::common::json
