/*
 * Sets up the platform's APT source: a one-line entry file and the keyring that its signed-by
 * option names. AddRepository compares the present file with the acceptable lines, leaves a match
 * alone and otherwise writes the expected entry. Where a key has to be fetched, that happens
 * before the entry is written, and both files are replaced atomically.
 */
#include "packages/repository.h"

#include <fmt/format.h>

#include "build_settings.h"
#include "console/log.h"
#include "core/text.h"
#include "host/files.h"
#include "host/http_client.h"
#include "host/process.h"

namespace packages {
namespace {

constexpr std::chrono::seconds kKeyDownloadLimit{30};
constexpr size_t kMaxKeySize = 1 << 20;

}  // namespace

Repository PlatformRepository() {
  return Repository{
      .Enabled = true,
      .Options = std::string("[signed-by=") + kKeyringPath + "]",
      .URL = build::kRepoURL,
      .Distribution = build::kRepoDistribution,
      .Component = "main",
      .Name = "BALO OXA Repository",
      .ConfigFile = "/etc/apt/sources.list.d/oxa.list",
  };
}

// The prefix is 11 characters long, so the line VERSION_ID="20.04" leaves "20.04" in quotes, and
// trimming gives 20.04. Without such a line the result is empty.
std::string parseVersionID(std::string_view os_release) {
  for (const auto& line : core::SplitKeep(os_release, '\n'))
    if (line.starts_with("VERSION_ID="))
      return std::string(core::TrimChars(std::string_view(line).substr(11), "\"'"));
  return {};
}

// An unreadable file gives an empty string, which equals no release number and so selects the
// strict rule in acceptableLines.
std::string ubuntuVersionID() {
  auto text = host::ReadFile("/etc/os-release");
  return text ? parseVersionID(*text) : std::string();
}

// The line break belongs to the file's content; acceptableLines trims it off because AddRepository
// compares trimmed text.
std::string Repository::ExpectedEntry() const {
  return fmt::format("deb {} {} {} {}\n", Options, URL, Distribution, Component);
}

std::vector<std::string> Repository::acceptableLines() const {
  std::vector<std::string> lines = {std::string(core::Trim(ExpectedEntry()))};
  // On this release an entry without the signed-by option is accepted as well, so such a file is
  // not rewritten.
  if (ubuntuVersionID() == "20.04")
    lines.emplace_back(core::Trim(fmt::format("deb {} {} {}\n", URL, Distribution, Component)));
  return lines;
}

bool Repository::checkConfigFile() const {
  return !host::ReportedMissing(ConfigFile);
}

core::Result<void> Repository::AddRepository() const {
  if (checkConfigFile()) {
    auto content = host::ReadFile(ConfigFile);
    if (!content) return core::Wrapf(content.error(), "failed to read {}: {}", ConfigFile);
    auto trimmed = core::Trim(*content);
    // The whole trimmed file is compared, not line by line: an added comment or second entry
    // counts as a mismatch and is lost in the rewrite.
    for (const auto& ok : acceptableLines()) {
      if (trimmed == ok) {
        console::Infof("Repository already exists");
        return {};
      }
    }
    console::Warnf("Repository config {} does not match the expected entry, rewriting", ConfigFile);
    // A rewrite keeps a keyring that is already there and needs the network only when it is
    // missing.
    if (host::ReportedMissing(kKeyringPath)) {
      if (auto r = DownloadAndInstallKey(); !r)
        return core::Wrapf(r.error(), "failed to download and install repository key: {}");
    }
    if (auto r = host::AtomicWrite(ConfigFile, ExpectedEntry()); !r)
      return core::Wrapf(r.error(), "failed to write {}: {}", ConfigFile);
    console::Successf("Repository config updated");
    return {};
  }

  // The key always comes first: no entry may point at a missing keyring.
  if (auto r = DownloadAndInstallKey(); !r)
    return core::Wrapf(r.error(), "failed to download and install repository key: {}");
  auto dir = ConfigFile.substr(0, ConfigFile.rfind('/'));
  if (host::ReportedMissing(dir)) {
    if (auto r = host::MkdirAll(dir, 0755); !r)
      return core::Wrapf(r.error(), "failed to create directory: {}");
  }
  if (auto r = host::AtomicWrite(ConfigFile, ExpectedEntry()); !r)
    return core::Wrapf(r.error(), "failed to write to config file: {}");
  console::Successf("Repository added");
  return {};
}

// Nothing on disk changes until the download has succeeded, and the keyring itself is written only
// after gpg has delivered data. An error at an earlier step therefore leaves an existing keyring
// as it was.
core::Result<void> Repository::DownloadAndInstallKey() const {
  host::HttpRequest req;
  req.url = build::kRepoGPGKeyURL;
  req.timeout = kKeyDownloadLimit;
  req.max_body = kMaxKeySize;
  auto resp = host::HttpDo(req);
  if (!resp) {
    // A body cut short by the time limit fails the copy step, as a stalled stream would.
    return core::Wrapf(resp.error(), "failed to download repository key: {}");
  }
  if (resp->status != 200)
    return core::Failf("failed to download key, status: {}", resp->status_text);

  std::string dir = std::string(kKeyringPath).substr(0, std::string(kKeyringPath).rfind('/'));
  if (host::ReportedMissing(dir)) {
    if (auto r = host::MkdirAll(dir, 0755); !r)
      return core::Wrapf(r.error(), "failed to create keyring directory: {}");
  }
  // gpg writes into memory; the keyring appears only complete, by atomic rename.
  host::ProcessSpec spec;
  spec.argv = {"gpg", "--dearmor"};
  // The downloaded key goes to gpg through stdin, so no temporary file has to be cleaned up.
  spec.stdin_bytes = resp->body;
  spec.timeout = std::chrono::seconds(60);
  spec.whole_output_limit = host::kListingLimit;
  auto run = host::Run(spec);
  if (!run) return core::Wrapf(run.error(), "failed to start gpg command: {}");
  if (auto st = host::RunStatus(*run); !st)
    return core::Failf("gpg command failed: {} (stderr: {})", st.error().text(), run->err);
  // An exit status of zero is not enough: empty output would otherwise replace the keyring with an
  // empty file.
  if (run->out.empty())
    return core::Failf("gpg command failed: no keyring data (stderr: {})", run->err);
  // The file must be readable by everyone, as APT can check signatures under its own unprivileged
  // user.
  if (auto r = host::AtomicWrite(kKeyringPath, run->out, {.new_mode = 0644}); !r)
    return core::Wrapf(r.error(), "failed to create keyring file: {}");
  console::Successf("Repository key installed");
  return {};
}

}  // namespace packages
