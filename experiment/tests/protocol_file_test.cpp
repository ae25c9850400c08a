// The text of a protocol before it is parsed: keys too deep for the parser's
// recursion are refused with their line, and what only looks like a deep key
// (strings, comments, numbers) is not.
#include <gtest/gtest.h>

#include <string>

#include "cli/toml_keys.hpp"
#include "experiment/protocol.hpp"
#include "test_support.hpp"

namespace {

using cb::cli::too_deep_toml_key;

std::string dotted(int parts) {
  std::string key = "a";
  for (int i = 1; i < parts; ++i)
    key += ".a";
  return key;
}

TEST(TomlKeys, DepthCountsHeadersDottedKeysAndInlineTables) {
  struct Case {
    const char* text;
    std::optional<int> line;  // of the first key deeper than 3
  } cases[] = {
      {"a.b.c = 1\n", std::nullopt},
      {"a.b.c.d = 1\n", 1},
      {"a . b . \"c\" . 'd' = 1\n", 1},
      {"[a.b]\nc = 1\n", std::nullopt},
      {"[a.b]\nc.d = 1\n", 2},
      {"[[a.b.c.d]]\n", 1},
      {"[a]\n[b.c]\nd = 1\n", std::nullopt},  // a later header replaces the depth
      {"x = { a = { b = 1 } }\n", std::nullopt},
      {"x = { a = { b.c = 1 } }\n", 1},
      {"x = [\n  { a = 1 },\n  { b.c.d = 1 },\n]\n", 3},
      {"x = [[{ a.b = 1 }]]\n", std::nullopt},
      {"x = [[{ a.b.c = 1 }]]\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(too_deep_toml_key(c.text, 3), c.line);
  }
}

// Dots in values, strings and comments are no keys; the scan follows the
// strings' own rules to know where they end.
TEST(TomlKeys, DotsOutsideKeysDoNotCount) {
  const std::string deep = dotted(10);
  const std::string texts[] = {
      "x = \"" + deep + "\"\n",
      "x = '" + deep + "'\n",
      "\"" + deep + "\" = 1\n",
      "# " + deep + " = 1\n",
      "x = 1 # " + deep + " = 1\n",
      "x = [1.5, 2.5e3, 3.25, 4.0, 5.5]\n",
      "x = 1979-05-27T07:32:00.999Z\n",
      "x = \"\"\"\n" + deep + " = 1\n\"\"\"\n",
      "x = '''\n" + deep + " = 1\n'''\n",
      "x = \"\"\"a \\\"\"\" " + deep + " = 1\"\"\"\n",
      "x = \"\"\"\"\"\"\ny = \"" + deep + "\"\n",
      "x = \"a\\\" " + deep + " = 1\"\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(too_deep_toml_key(text, 3), std::nullopt);
  }
  // Still counted after those.
  EXPECT_EQ(too_deep_toml_key(texts[7] + "a.b.c.d = 1\n", 3), 4);
}

// Keys of 50,000 parts overflowed the parser's stack; 20,000 did not, and
// neither is a protocol's key.
TEST(TomlKeys, AProtocolWithAKeyTooDeepIsRefusedWithItsLine) {
  const std::string base = "base = \"" + cbtest::example_data().string() + "\"\n";
  const std::string texts[] = {
      base + "\n" + dotted(50000) + " = 1\n",
      base + "\n[" + dotted(50000) + "]\n",
      base + "\n[[stage]]\nduration = 1\nset = { " + dotted(129) + " = 1 }\n",
  };
  const int lines[] = {3, 3, 5};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i].substr(texts[i].find('\n') + 1, 60));
    cb::experiment::Protocol protocol;
    const auto error = cb::experiment::parse_protocol(texts[i], "deep.toml", ".", protocol);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->line, lines[i]);
    EXPECT_NE(error->message.find("a key nested more than 128 deep"), std::string::npos)
        << error->message;
  }
  // The stages of an ordinary protocol are well within.
  cb::experiment::Protocol protocol;
  const auto error = cb::experiment::parse_protocol(
      base + "[[stage]]\nname = \"a.b.c\"\nduration = 1\nset.beta = 0.5\n", "ok.toml", ".",
      protocol);
  EXPECT_FALSE(error) << error->text();
}

}  // namespace
