// Lexical path helpers; none of them consults the file system.
#pragma once

#include <string>
#include <string_view>

namespace orvex::paths {

// The part after the last "/".
std::string_view BaseName(std::string_view path);

// From the last "." of the base name to the end, dot included; empty when there is none.
std::string_view FinalExtension(std::string_view path);

// Collapses "//", drops "." elements, resolves ".." against the element before it, drops a
// trailing "/" (except for "/"), and gives "." for an empty result.
std::string CleanPath(std::string_view path);

// The absolute, lexically clean form of `path`, relative ones taken from the working directory
// (as a path given on the command line is meant).
std::string Absolute(std::string_view path);

// Everything up to the last "/", cleaned: "/" for "/x", "." for a path without "/".
std::string DirOf(std::string_view path);

// dir + "/" + name, cleaned.
std::string Join(std::string_view dir, std::string_view name);

} // namespace orvex::paths
