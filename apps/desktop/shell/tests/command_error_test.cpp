/*
 * Pins the JSON a command error turns into: four keys in alphabetical order, whatever the order of
 * the initialisers, with absent details written as null rather than left out.
 */
#include <gtest/gtest.h>

#include "commands/error.hpp"
#include "zelk/common/json_write.hpp"

using zelk::desktop::commands::CommandError;
namespace json = zelk::common::json;

TEST(CommandError, JsonForm) {
  const CommandError plain{"internal", "Something failed.", 0, std::nullopt};
  EXPECT_EQ(json::dump_compact(plain.serialize()),
            R"({"code":"internal","details":null,"message":"Something failed.","status":0})");
  const CommandError conflict{"workspace.conflict", "m", 409, std::nullopt};
  EXPECT_EQ(conflict.serialize()["status"], 409);
  // Details given as an object stay a nested object, not a string holding JSON.
  const CommandError detailed{"c", "m", 0, json::Value{{"field", "x"}}};
  auto with_object = detailed.serialize();
  EXPECT_TRUE(with_object["details"].is_object());
  EXPECT_EQ(json::dump_compact(with_object), R"({"code":"c","details":{"field":"x"},"message":"m","status":0})");
}
