#include "internal/config.hpp"

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvex {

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

Status persistConfig(const Config &config, const std::string &path) {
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

Config promptConfigFields(const Config &current, LineReader &reader, int outFd) {
  Config edited = current;
  edited.ApiUrl = PromptField("Dunmark WebAPI URL", current.ApiUrl, FieldKind::Url, reader, outFd);
  edited.ApiKey = PromptField("API Key", current.ApiKey, FieldKind::Secret, reader, outFd);
  edited.JsonDir = PromptField("Path to JSON directory (e.g. /home/pi/jsons)", current.JsonDir,
                               FieldKind::Required, reader, outFd);
  edited.PdfDir = PromptField("Path to PDF directory (optional, e.g. /home/pi/pdfs)",
                              current.PdfDir, FieldKind::Optional, reader, outFd);
  edited.QuarantineDir =
      PromptField("Path to quarantine directory (optional, e.g. /home/pi/quarantine)",
                  current.QuarantineDir, FieldKind::Optional, reader, outFd);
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

bool RunConfig(const std::string &path, LineReader &reader, int outFd) {
  const Config current = LoadConfig(path).config; // a load error only means fewer defaults
  WriteOut("=== orvex-connect configuration ===\n", outFd);
  if (!current.ApiUrl.empty() || !current.ApiKey.empty()) {
    WriteOut("Current values shown in [brackets]. Press Enter to keep, or type a new value.\n"
             "Optional fields: enter - to clear the current value.\n\n",
             outFd);
  }
  Config edited = promptConfigFields(current, reader, outFd);
  if (auto normalised = NormalizeConfig(edited); !normalised) {
    WriteOut("Configuration is invalid: " + normalised.error().message() + "\n", outFd);
    return false;
  }
  if (auto valid = ValidateConfig(edited); !valid) {
    WriteOut("Configuration is invalid: " + valid.error().message() + "\n", outFd);
    return false;
  }
  if (auto saved = persistConfig(edited, path); !saved) {
    WriteOut("Failed to save config (did you run with sudo?): " + saved.error().message() + "\n",
             outFd);
    return false;
  }
  createConfigDirs(edited, outFd);
  WriteOut("Configuration saved successfully at " + path + "\n", outFd);
  return true;
}

} // namespace orvex
