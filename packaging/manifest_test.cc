// The generated manifest must be JSON the browser accepts: the fields it
// requires, the stdio type and exactly the configured extension origins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"

namespace {

using ::testing::ElementsAreArray;

// Empty parts in the middle are kept, but a trailing separator adds none: "a||b" gives "a", "",
// "b", while "a|" gives just "a". An empty text gives an empty list.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string part; std::getline(ss, part, sep);) out.push_back(part);
  return out;
}

TEST(NativeHostManifest, HoldsWhatTheBrowserNeeds) {
  std::ifstream f(MANIFEST_PATH);
  // Stops here with the path in the message; reading on from an unopened file would only show up
  // as a confusing parse error.
  ASSERT_TRUE(f) << MANIFEST_PATH;
  std::stringstream text;
  text << f.rdbuf();
  auto v = halvex::json::parse(text.str());
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->kind, halvex::json::Value::Kind::Object);

  std::string name, description, path, type;
  std::vector<std::string> origins;
  ASSERT_TRUE(halvex::json::decodeObject(
      *v, {halvex::json::field("name", name), halvex::json::field("description", description),
           halvex::json::field("path", path), halvex::json::field("type", type),
           halvex::json::field("allowed_origins", origins)}));
  EXPECT_EQ(name, EXPECTED_NAME);
  EXPECT_FALSE(description.empty());
  EXPECT_EQ(path, EXPECTED_AGENT_PATH);
  EXPECT_EQ(type, "stdio");
  // The order counts as well: the origins must appear in the manifest as they are listed in
  // EXPECTED_ORIGINS.
  EXPECT_THAT(origins, ElementsAreArray(split(EXPECTED_ORIGINS, '|')));

  // Looks at the member list itself, so an additional, repeated or reordered key fails even when
  // the five decoded values are right.
  std::vector<std::string> keys;
  for (const auto& [key, value] : v->members) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAreArray({"name", "description", "path", "type", "allowed_origins"}))
      << "member names are matched exactly by the browser";
}

}  // namespace
