/*
 * Arguments are found by scanning the payload object afresh for each key, so members may come in
 * any order and no parsed form is kept between calls. `read` does the search and leaves the value
 * to a callback; `required`, `optional` and `check` decide what an absent value means. Errors come
 * back as finished texts naming the key and the command.
 */
#include "commands/args.hpp"

namespace zelk::desktop::commands {

namespace json = common::json;

std::string invalid_args(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

// There are three outcomes: true when the value was read, false when it is absent, an error when
// it is present but unreadable. In {"a":1,"b":null}, key "b" is false with `null_is_absent`;
// without it the callback gets the null.
std::expected<bool, std::string> Args::read(std::string_view key, const ReadValue& read_value, bool null_is_absent) const {
  if (call_.body_kind == webshell::Invocation::BodyKind::Bytes) {
    return std::unexpected(invalid_args(call_.name, key,
                                        "command " + call_.name + " expected a value for key " + std::string(key) +
                                            " but the IPC call used a bytes payload"));
  }
  const std::string_view payload(reinterpret_cast<const char*>(call_.body.data()), call_.body.size());
  json::Reader r(payload);
  // A payload that is not an object has no keys.
  if (r.peek() != json::Token::Object || !r.begin_object()) return false;
  while (true) {
    auto next = r.next_key();
    // The end of the object and a reader error both count as absent, so `required` then reports a
    // missing key.
    if (!next || !*next) return false;
    if (**next != key) {
      if (!r.skip_value()) return false;
      continue;
    }
    if (null_is_absent && r.peek() == json::Token::Null) return false;
    json::Reader::DepthScope scope(r);
    // The first member with the key decides: a later duplicate, or whatever follows the value, is
    // not looked at.
    if (auto done = read_value(r); !done) return std::unexpected(invalid_args(call_.name, key, done.error().message));
    return true;
  }
}

std::expected<void, std::string> Args::check(const ArgSpecs& specs) const {
  for (const ArgSpec& spec : specs) {
    // A default-constructed `expected<void, ...>` means success, so the cases below only assign on
    // failure.
    std::expected<void, std::string> read_one;
    switch (spec.kind) {
      case ArgKind::Text:
        // Texts may be passwords or tokens: read into a buffer that wipes itself.
        if (auto got = required<common::SecretString>(spec.key); !got)
          read_one = std::unexpected(std::move(got.error()));
        break;
      case ArgKind::OptionalText:
        if (auto got = optional<common::SecretString>(spec.key); !got)
          read_one = std::unexpected(std::move(got.error()));
        break;
      case ArgKind::Bool:
        if (auto got = required<bool>(spec.key); !got) read_one = std::unexpected(std::move(got.error()));
        break;
      case ArgKind::Object:
      case ArgKind::OptionalObject: {
        const bool optional_kind = spec.kind == ArgKind::OptionalObject;
        // Without a record reader the value is still parsed as general JSON, so a malformed one is
        // refused.
        auto record = [&spec](json::Reader& r) -> json::Result<void> {
          if (spec.record) return spec.record(r);
          json::Value ignored;
          return json::Codec<json::Value>::read(r, ignored);
        };
        auto found = read(spec.key, record, optional_kind);
        if (!found) read_one = std::unexpected(std::move(found.error()));
        else if (!*found && !optional_kind)
          read_one = std::unexpected(
              invalid_args(call_.name, spec.key, "command " + call_.name + " missing required key " + spec.key));
        break;
      }
    }
    if (!read_one) return read_one;
  }
  return {};
}

}  // namespace zelk::desktop::commands
