/*
 * Checks how device pins and device keys are encoded, parsed and judged on disk. Saving wraps
 * pretty-printed JSON in a secret store file, and load_pin and load_keys unwrap and validate it
 * again, while the daemon readers take plain JSON from identity.json and keys.json under their own
 * size, link and ownership rules. Each of these readers returns a variant, so absent, unreadable
 * and invalid files stay distinct, and pin_pair_status folds two pin results into one status. The
 * file cases run in scratch folders and compare error texts exactly, so rewording a message in the
 * readers fails here.
 */
#include "device/files.hpp"

#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "device_support.hpp"
#include "support/scratch.hpp"
#include "zelk/common/encoding.hpp"

namespace zelk::desktop::device {
namespace {

using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

// The span only points into the string it is given, so that string has to outlive the parse. The
// case table in ReadingRules keeps its texts alive for the whole loop.
std::span<const std::uint8_t> bytes(std::string_view s) { return common::byte_view(s); }

TEST(DevicePinFile, EncodesPrettyJsonByteForByte) {
  // A version 1 pin has no scope. The encoder then leaves the field out altogether instead of
  // writing null.
  DevicePin pin{1, std::string(test_device::kDeviceId), std::string(test_device::kHwHash), "0123abcd", "2025-03-01T09:30:00Z", std::nullopt};
  EXPECT_EQ(encode_pin(pin), "{\n  \"v\": 1,\n  \"device_id\": \"" + std::string(test_device::kDeviceId) +
                                 "\",\n  \"hw_hash\": \"" + std::string(test_device::kHwHash) +
                                 "\",\n  \"machine_id\": \"0123abcd\",\n  \"pinned_at\": \"2025-03-01T09:30:00Z\"\n}");
  // Version 2 goes with a scope, written as the last field, so pinned_at gains a trailing comma.
  // Only the end of the text is compared here.
  pin.v = 2;
  pin.scope = "uid:1000";
  EXPECT_TRUE(encode_pin(pin).ends_with("\"pinned_at\": \"2025-03-01T09:30:00Z\",\n  \"scope\": \"uid:1000\"\n}"));

  // Saved as a secret store file whose payload is exactly that text, and loaded back whole.
  ScratchDir dir("device-pin");
  ASSERT_TRUE(save_pin(SecretStore::on_disk(dir.path()), pin));
  // The file is an eight-character marker, one zero byte and then the payload. The zero is added
  // as a char because a \0 inside a string literal would cut the text short when it is converted
  // to std::string.
  EXPECT_EQ(read_file(dir / "identity.bin"), std::string("ZELKSEC1") + '\0' + encode_pin(pin));
  auto loaded = load_pin(dir.path());
  ASSERT_TRUE(std::holds_alternative<DevicePin>(loaded));
  EXPECT_EQ(std::get<DevicePin>(loaded), pin);
}

TEST(DevicePinFile, ReadingRules) {
  const std::string id(test_device::kDeviceId);
  const std::string hw(test_device::kHwHash);
  // Builds compact JSON from raw pieces. The version goes in unquoted, and the tail lands just
  // before the closing brace, so a tail that adds a field has to bring its own leading comma.
  auto object = [&](std::string v, std::string device_id, std::string hw_hash, std::string tail) {
    return "{\"v\":" + v + ",\"device_id\":\"" + device_id + "\",\"hw_hash\":\"" + hw_hash +
           "\",\"machine_id\":\"m\",\"pinned_at\":\"t\"" + tail + "}";
  };
  std::string upper_hw = hw;
  upper_hw[0] = 'A';
  // Version and scope must agree: version 1 takes a missing or null scope, version 2 needs a real
  // one, and version 3 is refused. A uid may have ten digits but not eleven or none, and a sid may
  // not have an empty group. Device ids are exactly 26 characters from A-Z and 2-7, so 0, 8 and a
  // lowercase z fail, and the hash must be lowercase and of full length. Unknown fields are
  // ignored, but a repeated known field is refused, as is any text other than whitespace after the
  // closing brace.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {object("1", id, hw, ""), true},
      {object("1", id, hw, ",\"scope\":null"), true},
      {object("1", id, hw, ",\"scope\":\"uid:1\""), false},
      {object("2", id, hw, ""), false},
      {object("2", id, hw, ",\"scope\":null"), false},
      {object("3", id, hw, ""), false},
      {object("2", id, hw, ",\"scope\":\"uid:0\""), true},
      {object("2", id, hw, ",\"scope\":\"uid:1234567890\""), true},
      {object("2", id, hw, ",\"scope\":\"uid:12345678901\""), false},
      {object("2", id, hw, ",\"scope\":\"uid:\""), false},
      {object("2", id, hw, ",\"scope\":\"sid:S-1-5-21-7-8\""), true},
      {object("2", id, hw, ",\"scope\":\"sid:S-1-\""), false},
      {object("2", id, hw, ",\"scope\":\"sid:S-1-5--8\""), false},
      {object("1", "ABCDEFGHIJKLMNOPQRSTUVWXY0", hw, ""), false},
      {object("1", "ABCDEFGHIJKLMNOPQRSTUVWXY8", hw, ""), false},
      {object("1", "ABCDEFGHIJKLMNOPQRSTUVWXYz", hw, ""), false},
      {object("1", id.substr(1), hw, ""), false},
      {object("1", id + "A", hw, ""), false},
      {object("1", id, upper_hw, ""), false},
      {object("1", id, hw.substr(1), ""), false},
      {object("1", id, hw, "") + " \t\r\n", true},
      {object("1", id, hw, "") + " x", false},
      {object("1", id, hw, ",\"later\":{\"a\":[1]}"), true},
      {object("1", id, hw, ",\"v\":1"), false},
      {object("1", id, hw, ",\"machine_id\":5"), false},
      {"[1,\"" + id + "\",\"" + hw + "\",\"m\",\"t\",null]", true},
      {"[2,\"" + id + "\",\"" + hw + "\",\"m\",\"t\",\"uid:7\"]", true},
      {"[1,\"" + id + "\",\"" + hw + "\",\"m\",\"t\"]", false},
      {"{\"v\":1,\"device_id\":\"" + id + "\",\"hw_hash\":\"" + hw + "\",\"pinned_at\":\"t\"}", false},
  };
  // The last rows cover the array form, which lists the values in field order. There the scope
  // place must be present even when null, so five elements fail, whereas the object form may
  // simply omit it. A missing machine_id fails too.
  for (const auto& c : cases) EXPECT_EQ(parse_pin(bytes(c.text)).has_value(), c.valid) << c.text;

  // What a broken identity.bin reads as: the store reader's text, or "not a device pin".
  ScratchDir dir("device-pin-load");
  EXPECT_TRUE(std::holds_alternative<Absent>(load_pin(dir.path())));
  // Seven bytes are one short of the marker, so the store reader refuses the file before any JSON
  // is looked at.
  write_file(dir / "identity.bin", "ZELKSEC");
  EXPECT_EQ(std::get<Invalid>(load_pin(dir.path())).text, "not an Zelk secret store file");
  // Here the marker and the zero byte are right, and the failure comes from the pin parser, which
  // does not know version 3.
  write_file(dir / "identity.bin", std::string("ZELKSEC1") + '\0' + object("3", id, hw, ""));
  EXPECT_EQ(std::get<Invalid>(load_pin(dir.path())).text, "not a device pin");
}

TEST(DeviceKeysFileFormat, EncodesPrettyJsonByteForByte) {
  const auto record = test_device::keys_record();
  const auto text = encode_keys_file(record);
  // The private halves are held as secret strings, so they are copied through view() to build the
  // expected text. Both key pairs use the same layout, with d before x.
  EXPECT_EQ(text.view(), "{\n  \"v\": 1,\n  \"sign\": {\n    \"d\": \"" + std::string(record.sign.d.view()) +
                             "\",\n    \"x\": \"" + record.sign.x + "\"\n  },\n  \"kx\": {\n    \"d\": \"" +
                             std::string(record.kx.d.view()) + "\",\n    \"x\": \"" + record.kx.x +
                             "\"\n  },\n  \"created_at\": \"2025-03-01T09:30:00Z\"\n}");
  // Every value is 43 characters of unpadded base64url.
  EXPECT_EQ(record.sign.x, "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");

  ScratchDir dir("device-keys");
  ASSERT_TRUE(save_keys(SecretStore::on_disk(dir.path()), record));
  EXPECT_EQ(read_file(dir / "keys.bin"), std::string("ZELKSEC1") + '\0' + std::string(text.view()));
  auto loaded = load_keys(dir.path());
  // On failure the message reads the KeysFailure text. That operand is evaluated only when the
  // assertion fails, so a good load does not throw here.
  ASSERT_TRUE(std::holds_alternative<DeviceKeys>(loaded)) << std::get<KeysFailure>(loaded).text;
  const auto& keys = std::get<DeviceKeys>(loaded);
  // The loaded keys hold raw bytes where the file holds base64url, so they are compared in hex
  // with known values. Converting back with to_file must give the same public text.
  EXPECT_EQ(common::hex_encode(keys.signing_seed.span()), test_device::kEd25519SeedHex);
  EXPECT_EQ(common::hex_encode(keys.kx_public), test_device::kX25519PublicHex);
  EXPECT_EQ(keys.created_at, "2025-03-01T09:30:00Z");
  EXPECT_EQ(keys.to_file().sign.x, record.sign.x);
}

TEST(DeviceKeysFileFormat, KeyFieldDecoding) {
  const std::string seed(test_device::keys_record().sign.d.view());
  auto raw = common::base64url_decode(seed);
  ASSERT_TRUE(raw);
  // 32 bytes take 43 base64 characters plus one '=' to reach a multiple of four, hence 44. The
  // decoder has to accept this padded standard form as well as the unpadded one.
  const std::string padded_standard = common::base64_encode(*raw);
  ASSERT_EQ(padded_standard.size(), 44u);
  // One byte below and one above the 32 that a key needs, to show that the length is checked
  // exactly and reported.
  std::vector<std::uint8_t> short_key(31, 7), long_key(33, 7);
  struct Case {
    std::string text;
    std::string failure;  // empty: decodes to the seed
  } cases[] = {
      {seed, ""},
      {seed + "=", ""},
      {padded_standard, ""},
      {common::base64url_encode(short_key), "device keys sign.d: expected 32 bytes, got 31"},
      {common::base64url_encode(long_key), "device keys sign.d: expected 32 bytes, got 33"},
      {"not base64 at all!", "device keys sign.d: not base64 (invalid character)"},
  };
  for (const auto& c : cases) {
    // The second argument only names the field in the error text, which is how a caller can tell
    // sign.d from kx.d.
    auto got = decode_key_field(c.text, "sign.d");
    if (c.failure.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_TRUE(std::equal(got->begin(), got->end(), raw->begin(), raw->end())) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.failure);
    }
  }
}

TEST(DeviceKeysFileFormat, ValidationFailures) {
  // Only the public half is replaced, so each half is well formed on its own and the failure can
  // come only from comparing the two. The key exchange pair gets the same treatment below and
  // gives the same message.
  auto swapped = test_device::keys_record();
  swapped.sign.x = test_device::keys_record(2).sign.x;
  EXPECT_EQ(keys_from_file(swapped).error(), "device keys file is inconsistent (public key mismatch)");
  auto kx_swapped = test_device::keys_record();
  kx_swapped.kx.x = test_device::keys_record(2).kx.x;
  EXPECT_EQ(keys_from_file(kx_swapped).error(), "device keys file is inconsistent (public key mismatch)");
  auto v2 = test_device::keys_record();
  v2.v = 2;
  EXPECT_EQ(keys_from_file(v2).error(), "unsupported device keys version 2");
  auto bad_kx = test_device::keys_record();
  // Four base64 characters decode to three bytes, which is the count the message reports.
  bad_kx.kx.d = common::SecretString("AAAA");
  EXPECT_EQ(keys_from_file(bad_kx).error(), "device keys kx.d: expected 32 bytes, got 3");

  ScratchDir dir("device-keys-load");
  EXPECT_TRUE(std::holds_alternative<Absent>(load_keys(dir.path())));
  // The byte after the marker selects the protection scheme. Zero is used for files written by
  // on_disk, and 2 is refused by number without trying to parse the payload.
  write_file(dir / "keys.bin", std::string("ZELKSEC1") + '\x02' + "{}");
  EXPECT_EQ(std::get<KeysFailure>(load_keys(dir.path())).text, "unknown protection scheme 2");
  // The JSON itself parses, but both key pairs and the creation time are missing.
  write_file(dir / "keys.bin", std::string("ZELKSEC1") + '\0' + "{\"v\":1}");
  EXPECT_EQ(std::get<KeysFailure>(load_keys(dir.path())).text, "device keys file is unreadable");
}

TEST(DaemonPinFile, BoundsAndOutcomes) {
  ScratchDir dir("daemon-pin");
  EXPECT_TRUE(std::holds_alternative<Absent>(read_daemon_pin(dir.path())));
  // Missing parent folders count as absent too, not as an error.
  EXPECT_TRUE(std::holds_alternative<Absent>(read_daemon_pin(dir / "missing" / "device")));

  std::string pin = encode_pin(test_device::pin(1));
  // Trailing spaces are legal after a pin, so padding changes nothing but the size. At 16384 bytes
  // the pin is still read, and one byte more is refused.
  write_file(dir / "identity.json", pin + std::string(16384 - pin.size(), ' '));
  EXPECT_TRUE(std::holds_alternative<DevicePin>(read_daemon_pin(dir.path())));
  write_file(dir / "identity.json", pin + std::string(16385 - pin.size(), ' '));
  EXPECT_EQ(std::get<Invalid>(read_daemon_pin(dir.path())).text, "the daemon's device id file is too large");
  write_file(dir / "identity.json", "{}");
  EXPECT_EQ(std::get<Invalid>(read_daemon_pin(dir.path())).text, "the daemon's device id file is not a device pin");

  std::filesystem::remove(dir / "identity.json");
  // A folder in the file's place is a read problem, not an absent pin, so the caller must not
  // treat it as a first run.
  std::filesystem::create_directory(dir / "identity.json");
  EXPECT_EQ(std::get<Unreadable>(read_daemon_pin(dir.path())).text,
            "cannot read the daemon's device id: is a directory");
  std::filesystem::remove(dir / "identity.json");
  // A link is never followed, wherever it points.
  std::filesystem::create_symlink(dir / "nowhere", dir / "identity.json");
  // The target does not exist, so following the link would look like a missing file. Refusing the
  // link itself keeps the result at Unreadable.
  EXPECT_EQ(std::get<Unreadable>(read_daemon_pin(dir.path())).text,
            "cannot open the daemon's device id: filesystem loop or indirection limit");
}

TEST(DaemonKeysFile, ReadCarefully) {
  ScratchDir dir("daemon-keys");
  const auto good = std::string(encode_keys_file(test_device::keys_record()).view());
  // If the result holds another alternative, std::get throws and the test fails, so each use also
  // checks the kind of outcome.
  auto unreadable = [&] { return std::get<Unreadable>(read_daemon_keys(dir.path())).text; };
  const std::string path = (dir / "keys.json").string();

  EXPECT_TRUE(std::holds_alternative<Absent>(read_daemon_keys(dir / "missing")));
  write_file(dir / "keys.json", good);
  ASSERT_TRUE(std::holds_alternative<DeviceKeys>(read_daemon_keys(dir.path())));

  // A link is not followed, whether it dangles or points at good keys.
  write_file(dir / "elsewhere.json", good);
  // The old entry has to go first, because create_symlink fails when the name is already taken.
  std::filesystem::remove(dir / "keys.json");
  std::filesystem::create_symlink(dir / "elsewhere.json", dir / "keys.json");
  EXPECT_EQ(unreadable(), "cannot open " + path + ": filesystem loop or indirection limit");
  std::filesystem::remove(dir / "keys.json");
  std::filesystem::create_symlink(dir / "nowhere.json", dir / "keys.json");
  EXPECT_EQ(unreadable(), "cannot open " + path + ": filesystem loop or indirection limit");
  std::filesystem::remove(dir / "keys.json");

  // The byte 0xff can never occur in UTF-8. This check gives Unreadable, while text that decodes
  // but has the wrong shape gives Invalid.
  write_file(dir / "keys.json", std::string("{\"v\":1,\xff}"));
  EXPECT_EQ(unreadable(), "keys.json is not valid text, so the daemon could not keep an exact copy");
  write_file(dir / "keys.json", "{\"v\":1}");
  EXPECT_EQ(std::get<Invalid>(read_daemon_keys(dir.path())).text, "keys.json is not the expected JSON shape");
  // Padding brings good keys to 65537 bytes, one more than 64 KiB, so only the size can be the
  // reason for refusal.
  write_file(dir / "keys.json", good + std::string(65537 - good.size(), ' '));
  EXPECT_EQ(std::get<Invalid>(read_daemon_keys(dir.path())).text, "keys.json is too large");
  auto mismatched = test_device::keys_record();
  mismatched.kx.x = test_device::keys_record(2).kx.x;
  write_file(dir / "keys.json", std::string(encode_keys_file(mismatched).view()));
  EXPECT_EQ(std::get<Invalid>(read_daemon_keys(dir.path())).text,
            "device keys file is inconsistent (public key mismatch)");

  write_file(dir / "keys.json", good);
  // Giving a file away needs privileges, so this step comes last: without them the test is
  // reported as skipped, but the checks above have already run. The group argument of -1 leaves
  // the group unchanged. Root could still read the file, so the refusal comes from the ownership
  // check.
  if (::chown(path.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(unreadable(), "cannot open " + path + ": owned by another user");
}

TEST(DevicePinPair, StatusTable) {
  const PinLoad absent = Absent{}, unreadable_app = Unreadable{"app io"}, unreadable_daemon = Unreadable{"daemon io"},
                invalid = Invalid{"bad"}, pin = test_device::pin(1);
  // Flattens the status to one string so that each row below is a single comparison. For damage it
  // shows which side is affected, with a dash for the other.
  auto text = [](const PinPairStatus& s) -> std::string {
    if (auto* u = std::get_if<PairUnreadable>(&s)) return "unreadable:" + u->text;
    if (auto* d = std::get_if<PairDamaged>(&s))
      return std::string("damaged:") + (d->app ? "app" : "-") + "," + (d->daemon ? "daemon" : "-");
    return "fine";
  };
  // Unreadable wins over damaged, and the app's text wins when both sides are unreadable. An
  // unreadable daemon pin therefore hides a bad app pin, and damage is reported only once neither
  // side is unreadable.
  EXPECT_EQ(text(pin_pair_status(unreadable_app, unreadable_daemon)), "unreadable:app io");
  EXPECT_EQ(text(pin_pair_status(invalid, unreadable_daemon)), "unreadable:daemon io");
  EXPECT_EQ(text(pin_pair_status(invalid, pin)), "damaged:app,-");
  EXPECT_EQ(text(pin_pair_status(absent, invalid)), "damaged:-,daemon");
  EXPECT_EQ(text(pin_pair_status(invalid, invalid)), "damaged:app,daemon");
  // One missing pin is not damage, so a good pin beside an absent one passes.
  EXPECT_EQ(text(pin_pair_status(pin, absent)), "fine");
}

TEST(DeviceFiles, AbsentOnlyBelowARealFolder) {
  ScratchDir dir("device-absent");
  const auto enoent = std::make_error_code(std::errc::no_such_file_or_directory);
  // Neither a nor b exists, but the nearest existing ancestor is a real folder, so the file is
  // truly missing. The error code matters as well: permission denied on a similar path proves
  // nothing about absence.
  EXPECT_TRUE(is_absent(dir / "a" / "b" / "keys.json", enoent));
  EXPECT_FALSE(is_absent(dir / "a" / "keys.json", std::make_error_code(std::errc::permission_denied)));
  std::filesystem::create_symlink(dir / "gone", dir / "link");
  // The system reports no such file for a dangling link as well, although something does stand at
  // that path. The link is refused both as the last part and as a parent, and so is a plain file
  // used as a parent.
  EXPECT_FALSE(is_absent(dir / "link", enoent));
  EXPECT_FALSE(is_absent(dir / "link" / "keys.json", enoent));
  write_file(dir / "file", "x");
  EXPECT_FALSE(is_absent(dir / "file" / "keys.json", enoent));
  EXPECT_TRUE(is_absent("relative-nowhere/keys.json", enoent));
}

TEST(DeviceFiles, ShapesAndTime) {
  EXPECT_TRUE(is_device_id("ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
  EXPECT_TRUE(is_device_id("AAAAAAAAAAAAAAAAAAAAAA2345"));
  // The length is right, but the final 1 is outside the alphabet, which has only the digits 2 to
  // 7.
  EXPECT_FALSE(is_device_id("AAAAAAAAAAAAAAAAAAAAAA2341"));
  common::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1740821400)));
  EXPECT_EQ(now_rfc3339(clock.wall()), "2025-03-01T09:30:00Z");
  // Times before 1970 are clamped to the epoch, so five seconds before it still prints as its
  // first second.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(now_rfc3339(clock.wall()), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace zelk::desktop::device
