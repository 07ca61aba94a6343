#include "internal/validate.hpp"

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"
#include "platform/unicode.hpp"
#include "platform/url.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvex {
namespace {

std::string *fieldFor(Config &config, std::string_view key) {
  const std::string lowered = unicode::SimpleLower(key);
  if (lowered == "api_key")
    return &config.ApiKey;
  if (lowered == "api_url")
    return &config.ApiUrl;
  if (lowered == "pdf_dir")
    return &config.PdfDir;
  if (lowered == "json_dir")
    return &config.JsonDir;
  if (lowered == "quarantine_dir")
    return &config.QuarantineDir;
  return nullptr;
}

bool isSchemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) {
    return letter;
  }
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The text is echoed with any password masked: these messages reach terminals and the journal.
Error parseError(std::string_view url, std::string_view reason) {
  return Error("parse \"" + url::Redacted(url) + "\": " + std::string(reason));
}

// Checks the host part (without port) for characters RFC 3986 does not allow there.
bool validHostChars(std::string_view host) {
  for (std::size_t pos = 0; pos < host.size();) {
    const char c = host[pos];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // Internationalised names pass through as written, but white space and controls would
      // be trimmed away or mangled on the next reading of the normalised address.
      bool valid = true;
      const char32_t codePoint = unicode::DecodeAt(host, pos, valid);
      if (!valid || unicode::IsSpace(codePoint) || !unicode::IsPrint(codePoint)) {
        return false;
      }
      continue;
    }
    ++pos;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Whether the key goes into the "Authorization" header exactly as written: no C0 control
// character or DEL anywhere, no white space at either end.
bool headerSafe(std::string_view key) {
  for (const char c : key) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return false;
    }
  }
  return unicode::TrimSpace(key).size() == key.size();
}

// Whether the key is nothing but printable ASCII (0x20..0x7E): anything else (U+0085, U+2028,
// a letter beyond ASCII) would go raw into the "Authorization" header, where a server or a
// proxy may split, fold or reject it. A blank inside is a valid header value.
bool printableAscii(std::string_view key) {
  return std::ranges::all_of(key, [](char c) { return c >= 0x20 && c < 0x7f; });
}

// A byte as messages show it: '\xe9'.
std::string hexByte(unsigned char c) {
  static constexpr char Hex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', Hex[c >> 4], Hex[c & 0xF], '\''};
}

// The offset of the first byte that does not belong to a well-formed UTF-8 sequence.
std::optional<std::size_t> invalidUtf8At(std::string_view text) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = unicode::WellFormedLength(bytes + pos, text.size() - pos);
    if (length == 0) {
      return pos;
    }
    pos += length;
  }
  return std::nullopt;
}

// "invalid byte '\xe9' at offset 12" for text that is not UTF-8, or nothing.
std::optional<std::string> utf8Problem(std::string_view text) {
  const auto at = invalidUtf8At(text);
  if (!at) {
    return std::nullopt;
  }
  return "invalid byte " + hexByte(static_cast<unsigned char>(text[*at])) + " at offset " +
         std::to_string(*at);
}

// A "\uD800".."\uDFFF" escape that is not half of a pair: the reader would read it as
// U+FFFD, so a path would name another directory than the one written. Escapes are found
// lexically; a backslash outside a string fails decoding anyway.
std::optional<std::string> loneSurrogateEscape(std::string_view text) {
  const auto surrogateAt = [&](std::size_t pos, char lo, char hi) {
    if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u' ||
        (text[pos + 2] != 'd' && text[pos + 2] != 'D')) {
      return false;
    }
    const char third = static_cast<char>(std::tolower(static_cast<unsigned char>(text[pos + 3])));
    return third >= lo && third <= hi &&
           std::isxdigit(static_cast<unsigned char>(text[pos + 4])) != 0 &&
           std::isxdigit(static_cast<unsigned char>(text[pos + 5])) != 0;
  };
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (text[pos] != '\\') {
      continue;
    }
    if (surrogateAt(pos, '8', 'b') && surrogateAt(pos + 6, 'c', 'f')) {
      pos += 11; // a high and a low half: one character
    } else if (surrogateAt(pos, '8', 'f')) {
      return "lone surrogate escape '" + std::string(text.substr(pos, 6)) + "' at offset " +
             std::to_string(pos);
    } else {
      ++pos; // the escaped character, a backslash included
    }
  }
  return std::nullopt;
}

Error notRegular(const std::string &path, mode_t mode) {
  const std::string kind = fs::KindName(mode);
  // The message spells the acronym as it is written.
  return Error(path + " is a " + (kind == "fifo" ? "FIFO" : kind) + ", not a regular file");
}

// The configuration file's content. Anything but a regular file is refused before a byte is
// read: a FIFO would block the reader until a writer came, a device may never end. A link is
// followed (the operator may keep the file elsewhere); the kind is checked on what was opened.
Result<std::string> readConfigFile(const std::string &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return fail(notRegular(path, info.st_mode));
  }
  TRY_ASSIGN(const fs::Fd fd, fs::Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (::fstat(fd.get(), &info) != 0) {
    return failErrno("stat " + path, errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(notRegular(path, info.st_mode));
  }
  return fs::ReadAll(fd.get(), path);
}

// The text problems of the file as a whole, before it is decoded as JSON.
std::optional<Error> contentProblem(const std::string &path, std::string_view content) {
  if (content.starts_with("\xEF\xBB\xBF")) {
    return Error(path + " begins with a UTF-8 byte-order mark; save it without one");
  }
  if (auto problem = utf8Problem(content)) {
    return Error(path + " is not valid UTF-8: " + *problem);
  }
  if (auto problem = loneSurrogateEscape(content)) {
    return Error(path + " is not valid UTF-8: " + *problem);
  }
  return std::nullopt;
}

// Whether the directory the path names is a symbolic link. The path is cleaned first: with a
// trailing "/" or "/." lstat would follow the link.
bool isSymbolicLink(std::string_view path) {
  struct stat info {};
  return ::lstat(paths::CleanPath(path).c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

} // namespace

Result<std::string> normalizeBaseURL(std::string_view input) {
  const std::string_view text = unicode::TrimSpace(input);
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail(parseError(text, "invalid control character in URL"));
    }
  }
  // Scheme: a letter, then letters, digits, "+", "-", "." up to the first ":".
  std::string_view scheme;
  std::string_view rest = text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') {
      if (i == 0) {
        return fail(parseError(text, "missing protocol scheme"));
      }
      scheme = text.substr(0, i);
      rest = text.substr(i + 1);
      break;
    }
    if (!isSchemeChar(c, i == 0)) {
      break; // no scheme: the whole text is a relative reference
    }
  }
  std::string lowerScheme(scheme);
  for (char &c : lowerScheme) {
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  if (lowerScheme != "http" && lowerScheme != "https") {
    return fail("scheme must be http or https");
  }
  if (!rest.starts_with("//")) {
    return fail("host is missing");
  }
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return fail(parseError(text, "missing ']' in host"));
    }
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return fail(parseError(text, "invalid port after host"));
    }
    port = after;
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  for (const char c : port.substr(port.empty() ? 0 : 1)) {
    if (c < '0' || c > '9') {
      // The port is not quoted: when a "#" or "?" in a password ends the authority early, the
      // port holds part of that password.
      return fail(parseError(text, "invalid port after host"));
    }
  }
  if (host.empty()) {
    return fail("host is missing");
  }
  if (port.size() > 1) {
    // Leading zeros do not count; more than five digits that are left is out of range anyway.
    const std::string_view digits =
        port.substr(std::min(port.find_first_not_of(":0"), port.size()));
    std::size_t value = 0;
    for (const char c : digits.substr(0, 6)) {
      value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    if (value < 1 || value > 65535) {
      return fail("port must be between 1 and 65535");
    }
  }
  if (!host.starts_with('[') && !validHostChars(host)) {
    return fail(parseError(text, "invalid character in host name"));
  }
  return lowerScheme + "://" + std::string(host) + std::string(port);
}

LoadedConfig decodeConfig(std::string_view content) {
  LoadedConfig loaded;
  auto document = json::ParseOrdered(content);
  if (!document) {
    loaded.error = document.error();
    return loaded;
  }
  const json::Value &value = document->value;
  if (value.isNull()) {
    return loaded;
  }
  if (!value.isObject()) {
    loaded.error = Error(std::string("cannot decode ") + json::KindName(value.kind()) +
                         " into the configuration record");
    return loaded;
  }
  // Members in source order: for keys that differ only in case the last one wins.
  for (const auto &[key, member] : document->topLevelMembers) {
    std::string *field = fieldFor(loaded.config, key);
    if (field == nullptr || member.isNull()) {
      continue;
    }
    if (member.isString()) {
      *field = member.asString();
    } else if (!loaded.error) {
      loaded.error = Error(std::string("cannot decode ") + json::KindName(member.kind()) +
                           " into field \"" + key + "\" of type string");
    }
  }
  return loaded;
}

LoadedConfig LoadConfig(const std::string &path) {
  auto content = readConfigFile(path);
  if (!content) {
    return {Config{}, content.error()};
  }
  if (auto problem = contentProblem(path, *content)) {
    return {Config{}, std::move(*problem)};
  }
  LoadedConfig loaded = decodeConfig(*content);
  if (loaded.error) {
    return loaded;
  }
  if (auto normalised = NormalizeConfig(loaded.config); !normalised) {
    loaded.error = normalised.error();
  }
  return loaded;
}

Status NormalizeConfig(Config &config) {
  auto url = normalizeBaseURL(config.ApiUrl);
  if (!url) {
    return fail(Error::wrap("api_url is invalid: ", url.error()));
  }
  config.ApiUrl = std::move(*url);
  return {};
}

Status validateWritableDir(const std::string &path) {
  if (auto made = fs::EnsureDir(path); !made) {
    return fail(Error::wrap("directory could not be created/found: ", made.error()));
  }
  TRY_ASSIGN(fs::UniqueFile probe, fs::CreateUnique(path + "/.orvex-connect-write-test-", 0600));
  if (auto closed = probe.fd.close(probe.path); !closed) {
    ::unlink(probe.path.c_str());
    return closed;
  }
  if (::unlink(probe.path.c_str()) != 0) {
    return failErrno("remove " + probe.path, errno);
  }
  return {};
}

Status validateReadableDir(const std::string &path) {
  // Created when missing, as for the operator's check; where the service may not create it,
  // the failure names the directory.
  if (auto made = fs::EnsureDir(path); !made) {
    return fail(Error::wrap("directory could not be created/found: ", made.error()));
  }
  TRY_ASSIGN(fs::Fd dir, fs::Open(path, O_RDONLY | O_DIRECTORY));
  // With the process's effective rights: a root daemon may hold only the capability to read
  // and search.
  if (::faccessat(dir.get(), ".", R_OK | X_OK, AT_EACCESS) != 0) {
    return failErrno("access " + path, errno);
  }
  return {};
}

std::vector<std::string> valueProblems(const Config &config) {
  std::vector<std::string> problems;
  const auto blank = [](const std::string &value) { return unicode::IsBlank(value); };
  // A relative directory would be resolved against the operator's working directory by
  // `validate` and against / by the service; a blank one cannot be watched at all.
  const auto absolute = [](const std::string &value) { return value.starts_with('/'); };

  if (blank(config.ApiKey)) {
    problems.emplace_back("api_key must not be empty");
  } else if (!headerSafe(config.ApiKey)) {
    problems.emplace_back("api_key must not contain control characters or surrounding white space");
  } else if (!printableAscii(config.ApiKey)) {
    problems.emplace_back("api_key must contain only printable ASCII characters");
  }
  if (blank(config.ApiUrl)) {
    problems.emplace_back("api_url must not be empty");
  } else if (auto url = normalizeBaseURL(config.ApiUrl); !url) {
    problems.push_back("api_url is invalid: " + url.error().message());
  }
  if (blank(config.JsonDir)) {
    problems.emplace_back("json_dir must not be empty");
  } else if (!absolute(config.JsonDir)) {
    problems.emplace_back("json_dir must be an absolute path");
  } else if (auto problem = utf8Problem(config.JsonDir)) {
    problems.push_back("json_dir is not valid UTF-8: " + *problem);
  }
  if (!blank(config.PdfDir) && !blank(config.JsonDir) &&
      paths::CleanPath(config.PdfDir) == paths::CleanPath(config.JsonDir)) {
    problems.emplace_back("pdf_dir and json_dir must be different directories");
  }
  // Any text at all sets pdf_dir and quarantine_dir: the daemon watches and copies into a
  // directory whenever its setting is not empty, blanks included.
  if (!config.PdfDir.empty() && !absolute(config.PdfDir)) {
    problems.emplace_back("pdf_dir must be an absolute path");
  } else if (auto problem = utf8Problem(config.PdfDir)) {
    problems.push_back("pdf_dir is not valid UTF-8: " + *problem);
  }
  if (!blank(config.QuarantineDir)) {
    const std::string quarantine = paths::CleanPath(config.QuarantineDir);
    if ((!blank(config.PdfDir) && quarantine == paths::CleanPath(config.PdfDir)) ||
        quarantine == paths::CleanPath(config.JsonDir)) {
      problems.emplace_back("quarantine_dir must not be the same as pdf_dir or json_dir");
    }
  }
  if (!config.QuarantineDir.empty() && !absolute(config.QuarantineDir)) {
    problems.emplace_back("quarantine_dir must be an absolute path");
  } else if (auto problem = utf8Problem(config.QuarantineDir)) {
    problems.push_back("quarantine_dir is not valid UTF-8: " + *problem);
  }
  return problems;
}

Status ValidateConfig(Config config, WatchedDirCheck watched) {
  std::vector<std::string> problems = valueProblems(config);
  const std::pair<const char *, const std::string *> dirs[] = {
      {"pdf_dir", &config.PdfDir},
      {"json_dir", &config.JsonDir},
      {"quarantine_dir", &config.QuarantineDir}};
  for (const auto &[key, value] : dirs) {
    // A relative directory is already refused; probing it would create it under the
    // working directory. So is one that is not UTF-8, which the file cannot hold as written.
    if (unicode::IsBlank(*value) || !value->starts_with('/') || invalidUtf8At(*value)) {
      continue;
    }
    // Copies are made without following a link, so through one every copy would fail; the
    // probe would pass through it (and could create the link's target).
    if (value == &config.QuarantineDir && isSymbolicLink(*value)) {
      problems.emplace_back("quarantine_dir must not be a symbolic link");
      continue;
    }
    if (value != &config.QuarantineDir && watched == WatchedDirCheck::Readable) {
      if (auto readable = validateReadableDir(*value); !readable) {
        problems.push_back(std::string(key) + " is not readable: " + readable.error().message());
      }
    } else if (auto writable = validateWritableDir(*value); !writable) {
      problems.push_back(std::string(key) + " is not writable: " + writable.error().message());
    }
  }
  if (problems.empty()) {
    return {};
  }
  std::string message = "invalid configuration: ";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    message += (i == 0 ? "" : "; ") + problems[i];
  }
  return fail(std::move(message));
}

Result<Config> LoadValidConfig(const std::string &path, WatchedDirCheck watched) {
  LoadedConfig loaded = LoadConfig(path);
  if (loaded.error) {
    return fail(
        Error::wrap("", *loaded.error).withDetail(ConfigProblem{ConfigProblem::Kind::Unloadable}));
  }
  if (auto valid = ValidateConfig(loaded.config, watched); !valid) {
    return fail(
        Error::wrap("", valid.error()).withDetail(ConfigProblem{ConfigProblem::Kind::Invalid}));
  }
  return std::move(loaded.config);
}

std::string ConfigProblemLine(const Error &error) {
  const auto *problem = error.find<ConfigProblem>();
  return (problem != nullptr && problem->kind == ConfigProblem::Kind::Unloadable
              ? "Failed to load configuration: "
              : "Configuration is invalid: ") +
         error.message() + "\n";
}

} // namespace orvex
