#include "platform/fs.hpp"
#include "platform/sha256.hpp"
#include "support/testing.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace orvex {
namespace {

using orvex::testing::TempDir;
using orvex::testing::WriteFile;

TEST(Sha256OfFile, GivesTheDigestInLowerCaseHexAndTheBytes) {
  const struct {
    const char *name;
    std::string content;
    const char *digest;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Many read chunks with a short last one.
      {"million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  const TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    WriteFile(path, c.content);
    auto file = fs::Open(path, O_RDONLY);
    ASSERT_TRUE(file);
    ASSERT_EQ(::lseek(file->get(), 3, SEEK_SET), 3);
    std::string content;
    const auto digest = Sha256OfFile(file->get(), path, &content);
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(*digest, c.digest);
    EXPECT_EQ(content, c.content) << "read from the start whatever the offset";
  }
}

TEST(Sha256OfFile, ReportsWhyItCouldNotReadNamingThePath) {
  const TempDir dir;
  auto directory = fs::Open(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(directory);
  const auto digest = Sha256OfFile(directory->get(), dir.path());
  ASSERT_FALSE(digest);
  EXPECT_THAT(digest.error().message(), ::testing::HasSubstr(dir.path()));
  EXPECT_THAT(digest.error().message(), ::testing::HasSubstr("is a directory"));
}

} // namespace
} // namespace orvex
