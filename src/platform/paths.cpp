#include "platform/paths.hpp"

#include <unistd.h>

#include <vector>

namespace orvex::paths {

std::string_view BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view FinalExtension(std::string_view path) {
  const std::string_view base = BaseName(path);
  const auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : base.substr(dot);
}

// Splits at each slash and keeps the surviving elements as a stack, so ".." pops the one before
// it. "a/../../b" pushes a, pops it, keeps the second ".." and gives "../b"; in a rooted path that
// ".." is dropped, so "/../b" gives "/b".
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const auto slash = path.find('/', pos);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(pos, end - pos);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part); // ".." above a relative start stays
      }
    } else {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    pos = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out.push_back('/');
    }
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string DirOf(std::string_view path) {
  const auto slash = path.rfind('/');
  // The slash is kept in the part passed on, since "/x" would otherwise leave an empty text and
  // give "." instead of "/".
  return CleanPath(slash == std::string_view::npos ? std::string_view{}
                                                   : path.substr(0, slash + 1));
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return CleanPath(joined);
}

std::string Absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') {
    return CleanPath(path);
  }
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return CleanPath(path);
  }
  return CleanPath(Join(cwd, path));
}

} // namespace orvex::paths
