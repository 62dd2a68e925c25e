/*
 * Checks decodeTextFields alone, with bodies that must decode, bodies that must be refused, and
 * one nested far deeper than usual.
 */
#include "web/json_decode.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(JsonDecodeTest, FirstValueIntoTextFields) {
  using Fields = std::vector<std::string>;
  // Each expected list has host first, in the order of the names passed in. "HOST" and "host" fill
  // the same field, so whichever comes later in the body wins.
  struct Case {
    std::string body;
    std::optional<Fields> want;
  } cases[] = {
      {R"({"host":"h","user":"u"})", Fields{"h", "u"}},
      {R"(  {"host":"h"} trailing garbage {)", Fields{"h", ""}},
      {R"({"HOST":"h","User":"u"})", Fields{"h", "u"}},
      {R"({"host":"exact","HOST":"later"})", Fields{"later", ""}},
      {R"({"HOST":"fold","host":"later"})", Fields{"later", ""}},
      {R"({"host":null,"other":[1,{"x":2}]})", Fields{"", ""}},
      {"null", Fields{"", ""}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"[]", std::nullopt},
      {"\"text\"", std::nullopt},
      {"42", std::nullopt},
      {R"({"host":5})", std::nullopt},
      {R"({"host":"h","user":true})", std::nullopt},
      {R"({"host":"h")", std::nullopt},
      {"{\"host\":\"\\u003c\\u0026\"}", Fields{"<&", ""}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decodeTextFields(c.body, {"host", "user"}), c.want) << c.body;
}

TEST(JsonDecodeTest, DeepButValidBodiesDecode) {
  // The 500 arrays sit under a key that names no field: parsed, then skipped. Boost.JSON's default
  // depth limit of 32 would refuse them.
  std::string deep = R"({"x":)" + std::string(500, '[') + std::string(500, ']') + R"(,"host":"h"})";
  auto fields = decodeTextFields(deep, {"host"});
  ASSERT_TRUE(fields);
  EXPECT_EQ((*fields)[0], "h");
}

}  // namespace
}  // namespace velmora
