#include "platform/paths.hpp"

#include <gtest/gtest.h>

namespace orvex::paths {
namespace {

TEST(Paths, CleanPathIsLexical) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/data/in/", "/data/in"},
      {"/data/x/../in", "/data/in"},
      {"a//b/./c", "a/b/c"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"/..", "/"},
      {"/../a", "/a"},
      {".", "."},
      {"./", "."},
      {" a ", " a "},
      {"a/b/../../..", ".."},
      {"/Data/In", "/Data/In"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

TEST(Paths, BaseNameExtensionAndDirectory) {
  EXPECT_EQ(BaseName("/a/b.json"), "b.json");
  EXPECT_EQ(BaseName("b"), "b");
  EXPECT_EQ(BaseName("/a/"), "");
  EXPECT_EQ(FinalExtension("/a/archive.tar.gz"), ".gz");
  EXPECT_EQ(FinalExtension("/a.d/notes"), "");
  EXPECT_EQ(FinalExtension("/a/.pdf"), ".pdf");
  EXPECT_EQ(FinalExtension("Report.JSON"), ".JSON");
  EXPECT_EQ(DirOf("/x"), "/");
  EXPECT_EQ(DirOf("x"), ".");
  EXPECT_EQ(DirOf("/data/in//a.json"), "/data/in");
  EXPECT_EQ(DirOf("/data/in/./a.json"), "/data/in");
  EXPECT_EQ(Join("/q/", "a_1.json"), "/q/a_1.json");
}

} // namespace
} // namespace orvex::paths
