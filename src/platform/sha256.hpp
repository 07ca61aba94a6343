// SHA-256 over bytes fed in pieces, written as 64 lower-case hexadecimal digits.
#pragma once

#include "platform/error.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace orvex {

class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;

  void Update(std::string_view bytes);
  // The digest of everything fed so far; the object is spent afterwards.
  Result<std::string> Finish();

private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Reads `fd` from its start to its end through SHA-256 (with pread, so the offset stays), and
// appends the bytes to `content` when given. `path` names the file in errors.
Result<std::string> Sha256OfFile(int fd, const std::string &path, std::string *content = nullptr);

} // namespace orvex
