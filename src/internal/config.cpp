#include "internal/config.hpp"

#include "internal/settings.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"
#include "platform/unicode.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvex {
namespace {

// The five questions in the order asked, each with the flag that answers it instead.
struct Question {
  std::string_view label;
  std::string Config::*field;
  FieldKind kind;
  std::optional<std::string> ConfigFlags::*flag;
};

constexpr Question Questions[] = {
    {"Dunmark WebAPI URL", &Config::ApiUrl, FieldKind::Url, &ConfigFlags::ApiUrl},
    {"API Key", &Config::ApiKey, FieldKind::Secret, &ConfigFlags::ApiKeyFile},
    {"Path to JSON directory (e.g. /home/pi/jsons)", &Config::JsonDir, FieldKind::Required,
     &ConfigFlags::JsonDir},
    {"Path to PDF directory (optional, e.g. /home/pi/pdfs)", &Config::PdfDir, FieldKind::Optional,
     &ConfigFlags::PdfDir},
    {"Path to quarantine directory (optional, e.g. /home/pi/quarantine)", &Config::QuarantineDir,
     FieldKind::Optional, &ConfigFlags::QuarantineDir},
};

// The key in `file` ("-": standard input, read to its end through `reader`): the content
// without one final line end, "\n" or "\r\n".
Result<std::string> readApiKeyFile(const std::string &file, LineReader &reader) {
  std::string key;
  if (file == "-") {
    // Typed at a terminal, the key is not echoed, as at the question.
    const EchoOff hidden(reader.fd());
    TRY_ASSIGN(key, reader.ReadAll(MaxKeyFileBytes, "standard input"));
  } else {
    TRY_ASSIGN(const fs::Fd fd, fs::Open(file, O_RDONLY));
    TRY_ASSIGN(key, LineReader(fd.get()).ReadAll(MaxKeyFileBytes, file));
  }
  if (key.ends_with("\r\n")) {
    key.resize(key.size() - 2);
  } else if (key.ends_with('\n')) {
    key.pop_back();
  }
  return key;
}

// The file that `path` names once every symbolic link on the way is followed: the link's
// target, even when that does not exist yet. Fails for a loop of links.
Result<std::string> followLinks(std::string path) {
  // As many links as the kernel follows in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) {
        return path; // a link to a file still to be created: it is created there
      }
      return failErrno("lstat " + path, errno);
    }
    if (!S_ISLNK(info.st_mode)) {
      return path;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      return failErrno("readlink " + path, errno);
    }
    target.resize(static_cast<std::size_t>(n));
    path = target.starts_with('/') ? target : paths::Join(paths::DirOf(path), target);
  }
  return failErrno("open " + path, ELOOP);
}

} // namespace

std::string encodeConfig(const Config &config) {
  const std::pair<const char *, const std::string *> members[] = {
      {"api_key", &config.ApiKey},
      {"api_url", &config.ApiUrl},
      {"pdf_dir", &config.PdfDir},
      {"json_dir", &config.JsonDir},
      {"quarantine_dir", &config.QuarantineDir}};
  std::string out = "{\n";
  for (std::size_t i = 0; i < std::size(members); ++i) {
    out += "  \"";
    out += members[i].first;
    out += "\": ";
    json::AppendQuoted(out, *members[i].second);
    out += i + 1 < std::size(members) ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

Status persistConfig(const Config &config, const std::string &link) {
  // A link stays a link: the file it leads to is the one replaced.
  TRY_ASSIGN(const std::string path, followLinks(link));
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;

  TRY_ASSIGN(fs::UniqueFile created, fs::CreateUnique(path + ".tmp-", 0600));
  fs::Fd file = std::move(created.fd);
  const std::string temporary = std::move(created.path);
  // Whatever fails below, no temporary file is left behind.
  struct Cleanup {
    const std::string &name;
    bool armed = true;
    ~Cleanup() {
      if (armed) {
        ::unlink(name.c_str());
      }
    }
  } cleanup{temporary};

  TRY(fs::WriteAll(file.get(), encodeConfig(config), temporary));
  if (exists) {
    // The old file's owner and mode carry over, as an in-place rewrite would keep them.
    if (::fchown(file.get(), existing.st_uid, existing.st_gid) != 0 && errno != EPERM) {
      return failErrno("chown " + temporary, errno);
    }
    if (::fchmod(file.get(), existing.st_mode & 07777) != 0) {
      return failErrno("chmod " + temporary, errno);
    }
  }
  if (::fsync(file.get()) != 0) {
    return failErrno("sync " + temporary, errno);
  }
  TRY(file.close(temporary));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return failErrno("rename " + temporary + " " + path, errno);
  }
  cleanup.armed = false;
  // Make the rename itself durable.
  if (auto dir = fs::Open(paths::DirOf(path), O_RDONLY | O_DIRECTORY)) {
    ::fsync(dir->get());
  }
  return {};
}

Config promptConfigFields(const Config &current, const ConfigFlags &answered, LineReader &reader,
                          int outFd) {
  Config edited = current;
  for (const Question &question : Questions) {
    if (!(answered.*question.flag)) {
      edited.*question.field =
          PromptField(question.label, current.*question.field, question.kind, reader, outFd);
    }
  }
  return edited;
}

void createConfigDirs(const Config &config, int outFd) {
  std::vector<const std::string *> dirs = {&config.JsonDir};
  if (!config.PdfDir.empty()) {
    dirs.push_back(&config.PdfDir);
  }
  if (!config.QuarantineDir.empty()) {
    dirs.push_back(&config.QuarantineDir);
  }
  for (const std::string *dir : dirs) {
    if (auto made = fs::EnsureDir(*dir); !made) {
      WriteOut("Warning: could not create directory " + *dir + ": " + made.error().message() + "\n",
               outFd);
    }
  }
}

bool RunConfig(const ConfigFlags &flags, const std::string &path, LineReader &reader, int outFd,
               const std::string &unitFilePath) {
  const Config current = LoadConfig(path).config; // a load error only means fewer defaults
  Config edited = current;
  if (flags.ApiKeyFile) {
    const Result<std::string> key = readApiKeyFile(*flags.ApiKeyFile, reader);
    if (!key) {
      WriteOut("Failed to read the API key: " + key.error().message() + "\n", outFd);
      return false;
    }
    // An empty key keeps the stored one, as Enter does at the question.
    if (!unicode::IsBlank(*key)) {
      edited.ApiKey = *key;
    }
  }
  for (const Question &question : Questions) {
    if (question.flag != &ConfigFlags::ApiKeyFile && flags.*question.flag) {
      edited.*question.field =
          AnswerField(*(flags.*question.flag), current.*question.field, question.kind);
    }
  }

  // A script that gives flags has no answers on its standard input (it may hold the key).
  const bool ask = !flags.any() || ::isatty(reader.fd()) == 1;
  const bool unanswered = std::ranges::any_of(
      Questions, [&](const Question &question) { return !(flags.*question.flag); });
  if (ask && unanswered) {
    WriteOut("=== orvex-connect configuration ===\n", outFd);
    if (!current.ApiUrl.empty() || !current.ApiKey.empty()) {
      WriteOut("Current values shown in [brackets]. Press Enter to keep, or type a new value.\n"
               "Optional fields: enter - to clear the current value.\n\n",
               outFd);
    }
    edited = promptConfigFields(edited, flags, reader, outFd);
  }

  if (auto normalised = NormalizeConfig(edited); !normalised) {
    WriteOut("Configuration is invalid: " + normalised.error().message() + "\n", outFd);
    return false;
  }
  if (auto valid = ValidateConfig(edited); !valid) {
    WriteOut("Configuration is invalid: " + valid.error().message() + "\n", outFd);
    return false;
  }
  const auto stored = fs::ReadFile(path);
  const bool changed = !stored || *stored != encodeConfig(edited);
  // A script's run that changes nothing leaves the file as it is, and says so, so that a
  // second run can be told from a first.
  if (!changed && flags.any()) {
    createConfigDirs(edited, outFd);
    WriteOut("Configuration unchanged.\n", outFd);
    return true;
  }
  if (auto saved = persistConfig(edited, path); !saved) {
    WriteOut("Failed to save config (did you run with sudo?): " + saved.error().message() + "\n",
             outFd);
    return false;
  }
  createConfigDirs(edited, outFd);
  WriteOut("Configuration saved successfully at " + path + "\n", outFd);
  // A running daemon read the file when it started.
  if (struct stat unit{}; changed && ::stat(unitFilePath.c_str(), &unit) == 0) {
    // The service's sandbox lets it write only to the quarantine directory it was installed
    // with: a new one needs install, which also restarts it.
    WriteOut(edited.QuarantineDir != current.QuarantineDir
                 ? "To apply it, run 'sudo orvex-connect install', which lets the service write "
                   "to the new quarantine directory and restarts it.\n"
                 : "To apply it, run 'sudo orvex-connect restart'.\n",
             outFd);
  }
  return true;
}

} // namespace orvex
