/*
 * Checks how Fieldpath resolves dotted, bracket-indexed paths in a JSON record, and how
 * map_nested_user_data turns the values it finds into text. One record, parsed once in record(),
 * serves both the path table and the mapping tests. Its keys are chosen to hit edge cases: keys
 * that look like brackets, empty keys, nested lists, and scalars of each JSON kind. Each table row
 * pairs a path with the value expected, where null means nothing was found.
 */
#include "tavlen_velmo/authentication/fieldpath.hpp"

#include <string>

#include <gtest/gtest.h>

#include "host/errors.hpp"

namespace {

using tavlen_velmo::authentication::fieldpath::Fieldpath;
using velmo::Json;

const Json& record() {
  // Function-local static, parsed on the first call and shared by every test. Keys such as "[0]",
  // "a[]", "a[x]" and "" are there so that paths whose bracket does not read as an index can still
  // be seen to land on a plain key.
  static const Json value = Json::parse(R"({
    "username": "alice",
    "mail": ["a@x.org", "b@x.org"],
    "single": "c@x.org",
    "a": [["inner0", "inner1"], "second"],
    "[0]": "bracket key",
    "xy": ["x0", "x1"],
    "": {"": "empty keys"},
    "groups": [{"name": "admins"}, {"name": "users"}],
    "profile": {"id": 42, "zero": 0, "active": false, "ratio": 0.5, "nothing": null,
                "blank": "", "tags": ["t", 1, true, null], "nested": {"k": "v"}},
    "a[]": "empty brackets", "a[-1]": "negative", "a[x]": "letters",
    "line": {"k": "v"}
  })");
  return value;
}

TEST(FieldpathNestedValue, PathTable) {
  struct Case {
    std::string path;
    Json expected;  // null: no value
  };
  // Beyond the inline notes: "mail[01]" still reads index 1. Indexes too large for any integer
  // return null instead of wrapping round to a valid position.
  const Case cases[] = {
      {"username", "alice"},
      {"mail[1]", "b@x.org"},
      {"mail[01]", "b@x.org"},
      {"mail[2]", nullptr},
      {"mail", Json::array({"a@x.org", "b@x.org"})},
      {"single[0]", nullptr},                          // a text takes no index
      {"a[0][1]", Json::array({"inner0", "inner1"})},  // only the first bracket counts
      {"[0]", "bracket key"},                          // nothing before the bracket: a plain key
      {"x[1]y", "x1"},                                 // name "xy", index 1
      {"[0][1]", nullptr},  // name "", index 0: the value under "" is no list
      {"groups[0].name", "admins"},
      {"groups[1].name", "users"},
      {".", "empty keys"},  // two empty segments
      {"a[]", "empty brackets"},
      {"a[-1]", "negative"},
      {"a[x]", "letters"},
      {"mail[123456789012345678901234567890]", nullptr},  // no overflow
      {"mail[18446744073709551617]", nullptr},
      {"missing.key", nullptr},
      {"username.first", nullptr},  // through a text
      {"profile.id.x", nullptr},    // through a number
      {"profile.nothing", nullptr},
      {"profile.nested.k", "v"},
      {"", Json{{"", "empty keys"}}},  // one empty segment
  };
  for (const Case& c : cases) {
    // Streaming the path names the failing row in the test output.
    EXPECT_EQ(Fieldpath::_get_nested_value(record(), c.path), c.expected) << c.path;
  }
}

TEST(FieldpathNestedValue, LineBreakBeforeTheBracketMakesAPlainKey) {
  // Both a plain key "a\n[0]" and a list under "a" exist, so the result shows which reading wins.
  // With a line break before the bracket, the whole path is taken as one key.
  const Json source = {{"a\n[0]", "plain"}, {"a", Json::array({"listed"})}};
  EXPECT_EQ(Fieldpath::_get_nested_value(source, "a\n[0]"), "plain");
}

TEST(FieldpathNestedValue, RefusesWrongKinds) {
  // The path must be text and the source an object. A number path, a null path or a list source
  // each throw TypeError.
  EXPECT_THROW(Fieldpath::_get_nested_value(record(), 3), velmo::TypeError);
  EXPECT_THROW(Fieldpath::_get_nested_value(record(), nullptr), velmo::TypeError);
  EXPECT_THROW(Fieldpath::_get_nested_value(Json::array(), "a"), velmo::TypeError);
}

TEST(FieldpathMapping, TextFormsAndOrder) {
  const Json mapping = Json::parse(R"({
    "zero": "profile.zero", "id": "profile.id", "active": "profile.active",
    "ratio": "profile.ratio", "blank": "profile.blank", "nothing": "profile.nothing",
    "tags": "profile.tags", "nested": "profile.nested", "account": "username"
  })");
  // Key order in the output follows the mapping. "nothing" points at a null and is dropped. Other
  // values become Python-style text: False, True, None, and lists and objects with single-quoted
  // strings.
  const Json mapped = Fieldpath::map_nested_user_data(record(), mapping);
  EXPECT_EQ(mapped.dump(),
            R"({"zero":"0","id":"42","active":"False","ratio":"0.5","blank":"",)"
            R"("tags":"['t', 1, True, None]","nested":"{'k': 'v'}","account":"alice"})");
}

TEST(FieldpathMapping, NegativeAndQuotedValues) {
  // A negative number keeps its sign. An apostrophe inside a single-quoted list element is escaped
  // with a backslash.
  const Json source = {{"n", -7}, {"list", Json::array({"it's"})}};
  const Json mapped = Fieldpath::map_nested_user_data(source, {{"n", "n"}, {"list", "list"}});
  EXPECT_EQ(mapped.at("n"), "-7");
  EXPECT_EQ(mapped.at("list"), R"(['it\'s'])");
}

TEST(FieldpathMapping, ANonTextPathFailsTheWholeMapping) {
  // One entry with a numeric path makes the whole call throw, even though "account" is valid. A
  // null source or a null mapping also throws.
  const Json mapping = {{"account", "username"}, {"email", 5}};
  EXPECT_THROW(Fieldpath::map_nested_user_data(record(), mapping), velmo::TypeError);
  EXPECT_THROW(Fieldpath::map_nested_user_data(nullptr, Json::object()), velmo::TypeError);
  EXPECT_THROW(Fieldpath::map_nested_user_data(record(), nullptr), velmo::TypeError);
}

}  // namespace
