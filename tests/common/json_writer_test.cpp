#include <gtest/gtest.h>

#include "common/json_util.h"
#include "common/json_writer.h"

namespace brolt {
namespace {

// Texts that arrive from files, peers and other programs are not always
// UTF-8; what is written must still be JSON, each ill-formed maximal subpart
// one U+FFFD, the same bytes the library's replacing writer gave.
TEST(JsonWriter, IllFormedTextIsReplacedByMaximalSubparts) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate: three subparts
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"a\xF0\x9F\x98", "\"a\xEF\xBF\xBD\""},                        // cut short at the end
      {"\xE2\x82x", "\"\xEF\xBF\xBDx\""},                            // cut short before ASCII
      {"\xFF\x7F\x01", "\"\xEF\xBF\xBD\x7F\\u0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quote(c.in), c.out) << c.in;
}

TEST(JsonWriter, AsciiFormForScripts) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"caf\xC3\xA9", R"("caf\u00e9")"},
      {"line\xE2\x80\xA8sep", R"("line\u2028sep")"},
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
      {"del\x7F", R"("del\u007f")"},
      {"\xFF\n", R"("\ufffd\n")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_ascii(json_quote(c.in)), c.out) << c.in;
}

TEST(JsonWriter, ObjectsInGivenOrSortedKeyOrder) {
  auto members = [] {
    return std::vector<JsonMember>{{"b", JsonText::unsigned_int(1)},
                                   {"a_z", JsonText::null()},
                                   {"aZ", JsonText::string("x")},
                                   {"\xC3\xA9", JsonText::boolean(true)},
                                   {"B", json_object({}, KeyOrder::Sorted)}};
  };
  EXPECT_EQ(json_object(members(), KeyOrder::AsGiven).text, R"({"b":1,"a_z":null,"aZ":"x","é":true,"B":{}})");
  // Byte order, as nlohmann::json keeps its keys: upper case before "_" before lower case.
  EXPECT_EQ(json_object(members(), KeyOrder::Sorted).text, R"({"B":{},"aZ":"x","a_z":null,"b":1,"é":true})");
}

// Parsed documents are written back in their own key order with the writer's
// number forms, which is how the hand-off server forwards quota data.
TEST(JsonWriter, ParsedDocumentsWrittenBack) {
  struct Case {
    const char* in;
    const char* ordered;
    const char* sorted;
  } cases[] = {
      {R"({"z": [1, -2, 18446744073709551615], "a": {"y": null, "b": true}})",
       R"({"z":[1,-2,18446744073709551615],"a":{"y":null,"b":true}})",
       R"({"a":{"b":true,"y":null},"z":[1,-2,18446744073709551615]})"},
      {R"([1e2, 0.5, -0.0, 1.5E-7, 12345678.9])", "[100.0,0.5,-0.0,1.5e-07,12345678.9]",
       "[100.0,0.5,-0.0,1.5e-07,12345678.9]"},
      {R"({"s": "\u00e9\"\\\/\u0000\ud83d\ude00"})", "{\"s\":\"\xC3\xA9\\\"\\\\/\\u0000\xF0\x9F\x98\x80\"}",
       "{\"s\":\"\xC3\xA9\\\"\\\\/\\u0000\xF0\x9F\x98\x80\"}"},
      {R"("plain")", R"("plain")", R"("plain")"},
  };
  for (const auto& c : cases) {
    auto ordered = parse_ordered_json(c.in);
    auto sorted = parse_json(c.in);
    ASSERT_TRUE(ordered && sorted) << c.in;
    EXPECT_EQ(json_text(*ordered).text, c.ordered);
    EXPECT_EQ(json_text(*sorted).text, c.sorted);
  }
}

}  // namespace
}  // namespace brolt
