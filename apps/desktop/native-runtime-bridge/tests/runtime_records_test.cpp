/*
 * Reads and writes the runtime's JSON records and holds the strict release JSON parser to its
 * limits. The record tests pass text to read_record, compare the typed result, and pass values
 * back through write_record, whose output is compared byte for byte. Reading is looser than
 * writing: key order is free and an array form is accepted, but unknown, repeated or missing
 * members are refused. The last test leaves the records aside and checks parse_json_strict for
 * nesting, duplicate keys, number range and trailing text, and then exact_keys on a parsed object.
 */
#include <gtest/gtest.h>

#include "core/desktop_release/strict_json.hpp"
#include "core/records/runtime.hpp"

using namespace zelk::bridge;

namespace {

// Compact and in the order in which write_record emits the fields, because the first test expects
// to get exactly these bytes back.
const char* kDescriptor =
    R"({"schema":"zelk-runtime/v1","install_id":"0f8e2a1c-3b4d-4e5f-8a6b-7c8d9e0f1a2b","app_version":"1.2.3",)"
    R"("target":"linux-x64","manifest_path":"/opt/zelk/runtime/1.2.3/runtime-manifest.json",)"
    R"("manifest_sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","home":"/home/u/.local/share/zelk",)"
    R"("protocol":"zelk-runtime/v1","auth_protocol":"zelk-native-auth/v1","lifecycle":"desktop"})";

// The short "id", "gen" and "boot" are enough, since reading an instance back accepts them as
// plain strings.
RuntimeInstance sample_instance() {
  return RuntimeInstance{std::string(kInstanceSchema), "id", "gen", 4242, "2026-12-19T03:29:24.5Z",
                         LinuxStart{"boot", "12345"}, Endpoint{"127.0.0.1", 27100}, std::string(64, 'b')};
}

}  // namespace

TEST(RuntimeRecords, DescriptorWritesBackByteForByte) {
  auto d = read_record<RuntimeDescriptor>(kDescriptor);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(write_record(*d), kDescriptor);
  // Keys in another order read the same; the array form of the ten values too.
  auto shuffled = read_record<RuntimeDescriptor>(
      R"({"lifecycle":"desktop","auth_protocol":"zelk-native-auth/v1","protocol":"zelk-runtime/v1",)"
      R"("home":"/home/u/.local/share/zelk","manifest_sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("manifest_path":"/opt/zelk/runtime/1.2.3/runtime-manifest.json","target":"linux-x64","app_version":"1.2.3",)"
      R"("install_id":"0f8e2a1c-3b4d-4e5f-8a6b-7c8d9e0f1a2b","schema":"zelk-runtime/v1"})");
  ASSERT_TRUE(shuffled);
  EXPECT_EQ(*shuffled, *d);
  // In the array form position alone decides the field, and the lifecycle is given as an object
  // with one key and a null value. It says manual where the other texts say desktop, so the
  // assertion shows that this value was really read.
  auto array = read_record<RuntimeDescriptor>(
      R"(["zelk-runtime/v1","0f8e2a1c-3b4d-4e5f-8a6b-7c8d9e0f1a2b","1.2.3","linux-x64",)"
      R"("/opt/zelk/runtime/1.2.3/runtime-manifest.json","aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("/home/u/.local/share/zelk","zelk-runtime/v1","zelk-native-auth/v1",{"manual":null}])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->lifecycle, Lifecycle::manual);
  // Nine values, one short of the ten fields.
  EXPECT_FALSE(read_record<RuntimeDescriptor>(R"(["zelk-runtime/v1","a","b","c","d","e","f","g","h"])"));
}

TEST(RuntimeRecords, DescriptorRefusals) {
  std::string base = kDescriptor;
  // Drops the closing brace, so the tail has to bring its own.
  auto with = [&](std::string tail) { return base.substr(0, base.size() - 1) + tail; };
  // The offset is found in base but used on a fresh copy of the same text, so it still fits; 9 is
  // the length of "desktop" with its quotes. The zero byte is added as a counted string because a
  // literal would end at it. A leading byte order mark and empty input are refused too.
  const std::string refused[] = {
      with(R"(,"extra":1})"),
      with(R"(,"lifecycle":"desktop"})"),
      std::string(kDescriptor).replace(base.find("\"desktop\""), 9, "\"Manual\""),
      base + ",",
      base + "{}",
      base + std::string(1, '\0'),
      "\xEF\xBB\xBF" + base,
      "",
  };
  for (const auto& r : refused) EXPECT_FALSE(read_record<RuntimeDescriptor>(r)) << r;
  for (const char* tail : {"\n", "  ", "\t", "\r\n"}) EXPECT_TRUE(read_record<RuntimeDescriptor>(base + tail));
}

TEST(RuntimeRecords, EndpointAndIntegerBounds) {
  // Port 0 and the name localhost pass here: the record checks the type and range of the port, not
  // whether the endpoint is usable.
  EXPECT_TRUE(read_record<Endpoint>(R"({"host":"localhost","port":0})"));
  // The port must be an integer from 0 to 65535. Both 80.0 and 8e1 equal 80, but they are written
  // as floating-point numbers and are refused.
  for (const char* port : {"65536", "-1", "80.0", "8e1", "\"80\""})
    EXPECT_FALSE(read_record<Endpoint>(std::string(R"({"host":"127.0.0.1","port":)") + port + "}")) << port;
  // Takes the pid as raw text so that values outside the range of the field can be put into the
  // document.
  auto pid_json = [](const char* pid) {
    return std::string(R"({"pid":)") + pid + R"(,"port":1,"host":"h","version":"v","started_at":"s"})";
  };
  // The largest 32-bit unsigned value; one more is refused below rather than wrapping to 0.
  auto max = read_record<LegacyPid>(pid_json("4294967295"));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->pid, 4294967295u);
  EXPECT_FALSE(max->process_start);
  EXPECT_FALSE(read_record<LegacyPid>(pid_json("4294967296")));
  EXPECT_FALSE(read_record<LegacyPid>(pid_json("-1")));
  // The process start may be left out, which reads as empty, but an explicit null is refused.
  EXPECT_FALSE(read_record<LegacyPid>(R"({"pid":1,"port":1,"host":"h","version":"v","started_at":"s","process_start":null})"));
}

TEST(RuntimeRecords, ProcessStartForms) {
  // The "os" member selects the form of the record, and it may come after the members it governs.
  auto last = read_record<ProcessStart>(R"({"boot_id":"b","start_ticks":"7","os":"linux"})");
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(std::get<LinuxStart>(*last).start_ticks, "7");
  EXPECT_TRUE(read_record<ProcessStart>(R"(["linux","b","7"])"));
  EXPECT_TRUE(read_record<ProcessStart>(R"({"os":"windows","creation_filetime":"1"})"));
  // Members belonging to the other system are refused whether they stand before or after "os". The
  // tick count must be a string, and the array form must have exactly the right length.
  for (const char* bad : {R"({"os":"macos","boot_id":"b","start_ticks":"7"})",
                          R"({"os":"linux","boot_id":"b","start_ticks":"7","creation_filetime":"1"})",
                          R"({"creation_filetime":"1","os":"linux","boot_id":"b","start_ticks":"7"})",
                          R"({"os":"linux","boot_id":"b","start_ticks":7})", R"({"os":"linux","boot_id":"b"})",
                          R"({"os":"linux","os":"linux","boot_id":"b","start_ticks":"7"})", R"({"boot_id":"b","start_ticks":"7"})",
                          R"(["linux","b"])", R"(["linux","b","7","x"])"})
    EXPECT_FALSE(read_record<ProcessStart>(bad)) << bad;
  EXPECT_EQ(write_record(ProcessStart{LinuxStart{"b", "7"}}), R"({"os":"linux","boot_id":"b","start_ticks":"7"})");
}

TEST(RuntimeRecords, InstanceEqualityAndWriting) {
  RuntimeInstance a = sample_instance();
  RuntimeInstance b = a;
  EXPECT_EQ(a, b);
  b.endpoint.port = 27101;
  EXPECT_NE(a, b);
  // Undoes the port change, so the next inequality can come only from the process start.
  b = a;
  // Holds the same digits as the Linux tick count, yet compares unequal because the variant holds
  // a different type.
  b.process_start = WindowsStart{"12345"};
  EXPECT_NE(a, b);
  std::string text = write_record(a);
  EXPECT_EQ(text, R"({"schema":"zelk-runtime-instance/v1","install_id":"id","generation":"gen","pid":4242,)"
                  R"("started_at":"2026-12-19T03:29:24.5Z","process_start":{"os":"linux","boot_id":"boot","start_ticks":"12345"},)"
                  R"("endpoint":{"host":"127.0.0.1","port":27100},"daemon_sha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"})");
  auto back = read_record<RuntimeInstance>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  // This record uses camel-case keys, unlike the snake-case keys of the instance above.
  EXPECT_EQ(write_record(RuntimeInfo{"i", "/h", "g"}), R"({"installId":"i","canonicalHome":"/h","generation":"g"})");
}

TEST(StrictReleaseJson, Bounds) {
  using desktop_release::parse_json_strict;
  // Wraps the inner text in n pairs of brackets, so n is the array depth.
  auto nested = [](int n, std::string inner) { return std::string(n, '[') + inner + std::string(n, ']'); };
  EXPECT_TRUE(parse_json_strict(nested(33, "")));
  auto deep = parse_json_strict(nested(34, ""));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().reason, "release JSON depth exceeded");
  // A value inside the innermost array counts as one more level: 33 arrays around a number reach
  // 34 and fail, while 33 arrays with nothing inside pass.
  EXPECT_FALSE(parse_json_strict(nested(33, "1")));
  auto dup = parse_json_strict(R"({"a":1,"\u0061":1})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().reason, "duplicate release JSON key");
  // Beyond the largest double, about 1.8e308; it is refused instead of becoming infinity.
  auto inf = parse_json_strict("1e400");
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().reason, "invalid number");
  EXPECT_TRUE(parse_json_strict("{} \n"));
  for (const char* bad : {"{} {}", "{} x", "\xEF\xBB\xBF{}", "/*c*/{}", "'a'"}) EXPECT_FALSE(parse_json_strict(bad)) << bad;
  // This is 2^64 - 1, which a double cannot hold exactly, so it has to stay an unsigned integer.
  auto u = parse_json_strict("18446744073709551615");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->is_number_unsigned());
  auto obj = parse_json_strict(R"({"a":1,"b":2})");
  ASSERT_TRUE(obj);
  // The key set must agree in both directions: one key too few in the list fails, and so does one
  // too many.
  EXPECT_TRUE(desktop_release::exact_keys(*obj, {"a", "b"}));
  EXPECT_FALSE(desktop_release::exact_keys(*obj, {"a"}));
  EXPECT_FALSE(desktop_release::exact_keys(*obj, {"a", "b", "c"}));
}
