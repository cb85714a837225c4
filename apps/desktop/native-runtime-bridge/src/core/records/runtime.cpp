/*
 * Reads and writes a ProcessStart, which JSON carries either as a tagged object or as an array.
 * Codec::read looks at the next token and passes control to read_object or read_array, and both
 * take the tag through read_tag and the other values through read_text. The tag travels as a
 * number, 0 for the Linux form and 1 for the Windows form. The first error ends the read, and the
 * output value is to be used only after success.
 */
#include "core/records/runtime.hpp"

namespace zelk::common::json {
namespace {

using zelk::bridge::LinuxStart;
using zelk::bridge::ProcessStart;
using zelk::bridge::WindowsStart;

// read_tag returns the index into this list, and both readers test it against 0, so the order is
// part of their logic.
constexpr std::string_view kTags[] = {"linux", "windows"};
// The two key lists only feed the error texts; read_object compares against its own literals, so a
// renamed key must be changed in both places.
constexpr std::string_view kLinuxKeys[] = {"os", "boot_id", "start_ticks"};
constexpr std::string_view kWindowsKeys[] = {"os", "creation_filetime"};

Result<void> read_text(Reader& r, std::string& out) {
  // Opened before the depth check and kept until the return, so the check and the string read both
  // happen inside the scope.
  Reader::DepthScope scope(r);
  if (auto d = r.check_value_depth(); !d) return d;
  return Codec<std::string>::read(r, out);
}

Result<int> read_tag(Reader& r) {
  std::string tag;
  if (auto t = read_text(r, tag); !t) return std::unexpected(t.error());
  for (int i = 0; i < 2; ++i)
    if (tag == kTags[i]) return i;
  return std::unexpected(r.data_error(texts::unknown_variant(tag, kTags)));
}

Result<void> read_object(Reader& r, ProcessStart& out) {
  if (auto b = r.begin_object(); !b) return b;
  // The tag may come after the fields, so the texts are kept until the form is known.
  std::optional<int> tag;
  // An optional tells a key that was absent from one given as an empty string: "" counts as
  // present, and a second occurrence is still a duplicate.
  std::optional<std::string> boot_id, start_ticks, filetime;
  while (true) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const std::string& k = **key;
    std::optional<std::string>* slot = nullptr;
    if (k == "os") {
      if (tag) return std::unexpected(r.error(ErrorKind::Duplicate, texts::duplicate_field("os")));
      auto t = read_tag(r);
      if (!t) return std::unexpected(t.error());
      tag = *t;
      // A key of the other form seen before the tag refuses the record now.
      if ((*tag == 0 && filetime) || (*tag == 1 && (boot_id || start_ticks)))
        return std::unexpected(r.data_error(texts::unknown_field(*tag == 0 ? "creation_filetime" : "boot_id",
                                                                 *tag == 0 ? std::span<const std::string_view>(kLinuxKeys) : std::span<const std::string_view>(kWindowsKeys))));
      continue;
    }
    if (k == "boot_id") slot = &boot_id;
    else if (k == "start_ticks") slot = &start_ticks;
    else if (k == "creation_filetime") slot = &filetime;
    // Before the tag is known, each of the three field keys is accepted. After "linux",
    // creation_filetime is foreign; after "windows", boot_id and start_ticks are. A key with no
    // slot is foreign at once, whatever the tag.
    bool foreign = slot == nullptr || (tag && *tag == 0 && slot == &filetime) || (tag && *tag == 1 && slot != &filetime);
    if (foreign) {
      // With no tag read yet, the error names the Linux keys as the expected ones.
      auto names = (!tag || *tag == 0) ? std::span<const std::string_view>(kLinuxKeys) : std::span<const std::string_view>(kWindowsKeys);
      return std::unexpected(r.data_error(texts::unknown_field(k, names)));
    }
    if (*slot) return std::unexpected(r.error(ErrorKind::Duplicate, texts::duplicate_field(k)));
    slot->emplace();
    if (auto t = read_text(r, **slot); !t) return t;
  }
  // An empty object ends here, and so does one that holds fields but no "os", since the fields
  // alone never choose the form.
  if (!tag) return std::unexpected(r.data_error(texts::missing_field("os")));
  if (*tag == 0) {
    if (filetime) return std::unexpected(r.data_error(texts::unknown_field("creation_filetime", kLinuxKeys)));
    if (!boot_id) return std::unexpected(r.data_error(texts::missing_field("boot_id")));
    if (!start_ticks) return std::unexpected(r.data_error(texts::missing_field("start_ticks")));
    out = LinuxStart{std::move(*boot_id), std::move(*start_ticks)};
  } else {
    if (boot_id || start_ticks) return std::unexpected(r.data_error(texts::unknown_field("boot_id", kWindowsKeys)));
    if (!filetime) return std::unexpected(r.data_error(texts::missing_field("creation_filetime")));
    out = WindowsStart{std::move(*filetime)};
  }
  return {};
}

Result<void> read_array(Reader& r, ProcessStart& out) {
  if (auto b = r.begin_array(); !b) return b;
  // Asks for the next element and turns an early end into a length error. For ["windows"], need(1,
  // 2) reports length 1 where 2 elements were expected.
  auto need = [&](std::size_t index, std::size_t total) -> Result<void> {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(r.data_error(texts::invalid_length(index, "tuple variant with " + std::to_string(total) + " elements")));
    return {};
  };
  // The form is still unknown, so an empty array is reported against the longer, three-element
  // form.
  if (auto n = need(0, 3); !n) return n;
  auto tag = read_tag(r);
  if (!tag) return std::unexpected(tag.error());
  if (*tag == 0) {
    LinuxStart s;
    if (auto n = need(1, 3); !n) return n;
    if (auto t = read_text(r, s.boot_id); !t) return t;
    if (auto n = need(2, 3); !n) return n;
    if (auto t = read_text(r, s.start_ticks); !t) return t;
    out = std::move(s);
  } else {
    WindowsStart s;
    if (auto n = need(1, 2); !n) return n;
    if (auto t = read_text(r, s.creation_filetime); !t) return t;
    out = std::move(s);
  }
  // The array must end after the chosen form's last field: a third element is needed after "linux"
  // but is an error after "windows".
  auto more = r.next_element();
  if (!more) return std::unexpected(more.error());
  if (*more) return std::unexpected(r.peek_error(ErrorKind::Syntax, "trailing characters"));
  return {};
}

}  // namespace

// Peeking leaves the token in place for begin_object or begin_array. Other kinds of value, such as
// a bare string or null, are refused.
Result<void> Codec<ProcessStart>::read(Reader& r, ProcessStart& out) {
  Token t = r.peek();
  if (t == Token::Object) return read_object(r, out);
  if (t == Token::Array) return read_array(r, out);
  return std::unexpected(r.data_error(texts::invalid_type(r.describe_next(), "internally tagged enum ProcessStart")));
}

// The object form is written even for a value that was read from an array, with "os" first.
void Codec<ProcessStart>::write(Writer& w, const ProcessStart& v) {
  w.begin_object();
  if (const auto* l = std::get_if<LinuxStart>(&v)) {
    w.key("os").string("linux").key("boot_id").string(l->boot_id).key("start_ticks").string(l->start_ticks);
  } else {
    // Relies on the variant having just two forms; with a third, std::get would throw for it.
    const auto& win = std::get<WindowsStart>(v);
    w.key("os").string("windows").key("creation_filetime").string(win.creation_filetime);
  }
  w.end_object();
}

}  // namespace zelk::common::json
