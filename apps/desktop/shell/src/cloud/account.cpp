/*
 * Turns account actions into JSON requests and their replies into records or a `CommandError`.
 * Calls that hand back data pass through `read_reply`, which checks the status before it parses;
 * calls that only report success use `no_content` or `post_json_no_content`, which leave a 2xx
 * body unread. Bodies carrying a password or a one-time code are written with a `json::Writer` and
 * moved out by `take_secret`, which wipes the writer's buffer. Nothing is kept between calls, and
 * client, tokens and bodies are only borrowed.
 */
#include "cloud/account.hpp"

#include "device/files.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::cloud {
namespace {

namespace json = common::json;

// A 2xx reply must hold one `T` and nothing but white space after it; an unreadable body counts
// as empty.
template <class T>
std::expected<T, CommandError> read_reply(const std::expected<net::Reply, CommandError>& reply, std::string_view path) {
  if (!reply) return std::unexpected(reply.error());
  const std::string text = reply_text(*reply);
  // The status is judged before the body is parsed, so a 403 yields the cloud's own error rather
  // than a complaint about a malformed record. A 200 with an unreadable body passes this line and
  // fails the parse below as "invalid_response".
  if (reply->status < 200 || reply->status > 299) return std::unexpected(error_from_reply(path, reply->status, text));
  auto record = json::read_document<T>(text);
  if (!record) return std::unexpected(invalid_response(path, reply->status, record.error()));
  return std::move(*record);
}

// Success depends on the status alone: a 204 without a body and a 200 with one are both accepted.
std::expected<void, CommandError> no_content(const std::expected<net::Reply, CommandError>& reply,
                                             std::string_view path) {
  if (!reply) return std::unexpected(reply.error());
  return check_status(*reply, path);
}

}  // namespace

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three output bytes per input byte is the worst case, so the string never has to grow in the
  // loop.
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    // Where `char` is signed, a byte from 0x80 up is negative, and `c >> 4` would then give a
    // negative index into `kHex`.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High half first: "/" is 0x2F, so the indexes are 2 and 15 and the output is "%2F". A
      // two-byte UTF-8 character becomes two such groups, as in "%C3%A9".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::expected<std::string, CommandError> device_path(std::string_view device_id) {
  if (!device::is_device_id(device_id))
    return std::unexpected(CommandError{"device.invalid_id", "deviceId is not a device id", 0, std::nullopt});
  return std::string(kDevicesPath) + "/" + form_encode(device_id);
}

common::SecretString signup_body(std::string_view email, std::string_view password, std::string_view turnstile_token,
                                 const DeviceRegistration& device) {
  json::Writer writer;
  // Room is reserved before the password is written because a buffer that grows frees its old
  // block with the text still in it, and `take_secret` wipes only the block in use at the end.
  writer.buffer().reserve(768 + email.size() + password.size() + turnstile_token.size());
  writer.begin_object()
      .key("email")
      .string(common::trim_white_space(email))
      .key("password")
      .string(password)
      .key("turnstile_token")
      .string(turnstile_token)
      .key("device");
  json::write_value(writer, device);
  writer.end_object();
  return take_secret(writer);
}

std::expected<MeReply, CommandError> get_me(const CloudClient& client, const common::SecretString& access_token) {
  return read_reply<MeReply>(send_json(client, "GET", kMePath, nullptr, &access_token), kMePath);
}

std::expected<void, CommandError> set_locale(const CloudClient& client, const common::SecretString& access_token,
                                             const std::optional<std::string>& locale) {
  json::Writer writer;
  writer.begin_object().key("locale");
  // A missing locale is written as an explicit null, so the key is present in the body either way.
  if (locale) writer.string(*locale);
  else writer.null();
  writer.end_object();
  const common::SecretString body(writer.text());
  // The returned user is parsed only as proof of a proper answer and then dropped. An error here
  // does not show that the change was refused: a 2xx whose body is not a `User` also fails.
  auto user = read_reply<User>(send_json(client, "PATCH", kMePath, &body, &access_token), kMePath);
  if (!user) return std::unexpected(std::move(user.error()));
  return {};
}

std::expected<TotpSetupReply, CommandError> totp_setup(const CloudClient& client,
                                                       const common::SecretString& access_token) {
  // An empty object instead of a null pointer, because `send_json` adds the Content-Type header
  // and a body only when it is given one.
  const common::SecretString body("{}");
  return read_reply<TotpSetupReply>(send_json(client, "POST", kTotpSetupPath, &body, &access_token), kTotpSetupPath);
}

std::expected<TotpConfirmReply, CommandError> confirm_totp(const CloudClient& client,
                                                           const common::SecretString& access_token,
                                                           std::string_view code) {
  json::Writer writer;
  // White space around a pasted code is dropped, so " 123456 " is sent as "123456".
  writer.begin_object().key("code").string(common::trim_white_space(code)).end_object();
  const common::SecretString body = take_secret(writer);
  return read_reply<TotpConfirmReply>(send_json(client, "POST", kTotpConfirmPath, &body, &access_token),
                                      kTotpConfirmPath);
}

// Only the one-time code is trimmed. The password goes out exactly as given, since spaces at its
// ends may belong to it.
std::expected<void, CommandError> disable_totp(const CloudClient& client, const common::SecretString& access_token,
                                               std::string_view password, std::string_view totp) {
  json::Writer writer;
  writer.buffer().reserve(64 + password.size() + totp.size());
  writer.begin_object()
      .key("password")
      .string(password)
      .key("totp")
      .string(common::trim_white_space(totp))
      .end_object();
  const common::SecretString body = take_secret(writer);
  return post_json_no_content(client, kTotpDisablePath, &body, &access_token);
}

std::expected<DeviceListReply, CommandError> list_devices(const CloudClient& client, const common::SecretString& bearer) {
  return read_reply<DeviceListReply>(send_json(client, "GET", kDevicesPath, nullptr, &bearer), kDevicesPath);
}

// The path with the id in it is also the label for errors, so a 404 without a readable error body
// reports "/v1/devices/<id> answered 404".
std::expected<void, CommandError> remove_device(const CloudClient& client, const common::SecretString& bearer,
                                                std::string_view device_id) {
  auto path = device_path(device_id);
  if (!path) return std::unexpected(std::move(path.error()));
  return no_content(send_json(client, "DELETE", *path, nullptr, &bearer), *path);
}

std::expected<void, CommandError> forgot_password(const CloudClient& client, std::string_view email) {
  json::Writer writer;
  writer.begin_object().key("email").string(common::trim_white_space(email)).end_object();
  const common::SecretString body = take_secret(writer);
  // The null bearer means no Authorization header is sent; `reset_password` and `signup` below do
  // the same, so all three work with nobody signed in.
  return post_json_no_content(client, kForgotPasswordPath, &body, nullptr);
}

std::expected<void, CommandError> reset_password(const CloudClient& client, std::string_view email,
                                                 std::string_view code, std::string_view new_password) {
  json::Writer writer;
  // Reserved for the same reason as in `signup_body`: the new password should not be left behind
  // in a block the buffer has outgrown.
  writer.buffer().reserve(96 + email.size() + code.size() + new_password.size());
  writer.begin_object()
      .key("code")
      .string(common::trim_white_space(code))
      .key("email")
      .string(common::trim_white_space(email))
      .key("new_password")
      .string(new_password)
      .end_object();
  const common::SecretString body = take_secret(writer);
  return post_json_no_content(client, kResetPasswordPath, &body, nullptr);
}

// Takes a finished body, as built by `signup_body`, and only borrows it, so the caller can send
// the same one again after a failure.
std::expected<SignupReply, CommandError> signup(const CloudClient& client, const common::SecretString& body) {
  return read_reply<SignupReply>(send_json(client, "POST", kSignupPath, &body, nullptr), kSignupPath);
}

}  // namespace zelk::desktop::cloud
