/*
 * Turns the record of a sign-in attempt into stored bytes and back. Writing goes from the fields
 * through `encode` to JSON in wiped storage, then to the store's writer; reading parses the
 * store's payload and ends as absent, unreadable or a whole record. Small text checks for values
 * from elsewhere follow.
 */
#include "signin/signin_file.hpp"

#include <cerrno>

#include <unistd.h>

#include "session/install_record.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::desktop::signin {
namespace {

namespace json = common::json;
namespace ss = common::secret_store;

std::optional<std::string> keep_if(std::string_view text, bool ok) {
  if (!ok) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::string_view step_text(SigninStep step) noexcept {
  switch (step) {
    case SigninStep::create: return "create";
    case SigninStep::wait: return "wait";
    case SigninStep::redeem: return "redeem";
  }
  return "create";
}

// The braces fill the members by position, so this list has to keep the order in which they are
// declared.
Transaction Transaction::copy() const {
  return Transaction{transaction_id.copy(), transaction_code.copy(), user_code.copy(), expires_at.copy()};
}

SigninStep SigninFile::current_step() const noexcept {
  if (step == std::string_view("wait")) return SigninStep::wait;
  if (step == std::string_view("redeem")) return SigninStep::redeem;
  // The step's text rule admits three words, so what is left here is "create".
  return SigninStep::create;
}

// A field added to the record needs a line here too; without one the copy silently carries the
// default, such as 0 for `redeem_attempts`.
SigninFile SigninFile::copy() const {
  SigninFile out;
  out.v = v;
  out.request_id = request_id.copy();
  out.redemption_id = redemption_id.copy();
  out.install_id = install_id.copy();
  out.step = step.copy();
  out.started_ms = started_ms;
  out.deadline_ms = deadline_ms;
  if (transaction) out.transaction = transaction->copy();
  out.approved_ms = approved_ms;
  out.redeem_attempts = redeem_attempts;
  return out;
}

SigninFile::ReadResult SigninFile::read(const std::filesystem::path& store_folder) {
  auto read = ss::read(store_folder, kSigninFile, kSigninFileMaxBytes);
  if (std::holds_alternative<ss::Absent>(read)) return Absent{};
  if (auto* u = std::get_if<ss::Unreadable>(&read)) return Unreadable{u->text};
  if (auto* i = std::get_if<ss::Invalid>(&read)) return Unreadable{i->text};
  // The payload buffer wipes itself when `read` goes out of scope.
  auto record = json::read_document<SigninFile>(std::get<ss::Payload>(read).bytes.span());
  if (!record) return Unreadable{record.error().text()};
  return std::move(*record);
}

common::SecretString SigninFile::encode() const {
  json::Writer writer;
  // A buffer that grows moves its text and leaves the old block unwiped, so room for 512 bytes is
  // taken before the first write.
  writer.buffer().reserve(512);
  json::write_value(writer, *this);
  common::SecretString out(writer.text());
  // Wipes the capacity and not just the length, and only after `out` has its own copy.
  common::secure_zero(writer.buffer().data(), writer.buffer().capacity());
  return out;
}

bool SigninFile::write(const ss::SecretStore& store) const {
  const common::SecretString text = encode();
  const auto bytes = text.bytes();
  return ss::write(store, kSigninFile, bytes).has_value();
}

bool remove_signin_file(const ss::SecretStore& store) {
  if (::unlink((store.folder / kSigninFile).c_str()) == 0) {
    (void)store.ops->sync_dir(store.folder);
    return true;
  }
  // `errno` still belongs to the failed `unlink` here; a missing file counts as success.
  return errno == ENOENT;
}

std::optional<std::string> new_uuid_v4() { return session::new_uuid_v4(common::system_random()); }

std::optional<std::string> parse_uuid_v4(std::string_view text) { return keep_if(text, cloud::is_wire_uuid(text)); }
std::optional<std::string> check_device_id(std::string_view text) { return keep_if(text, cloud::is_base32_id(text)); }
std::optional<std::string> parse_hex64(std::string_view text) { return keep_if(text, cloud::is_hw_hash(text)); }
std::optional<std::string> parse_app_version(std::string_view text) {
  return keep_if(text, cloud::is_app_version_text(text));
}

}  // namespace zelk::desktop::signin
