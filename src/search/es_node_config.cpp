#include "search/es_node_config.h"

#include <re2/re2.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "core/regex.h"
#include "core/text.h"
#include "host/files.h"
#include "host/process.h"
#include "search/es_node_files.h"

namespace search {
namespace {

constexpr std::string_view kMarker = "# --- managed by oxa_ctl setup-search ---";

struct Setting {
  std::string_view key, value;
};

constexpr std::array kRecommended{
    Setting{"indices.memory.index_buffer_size", "30%"},
    Setting{"http.port", "9200"},
    Setting{"discovery.type", "single-node"},
    Setting{"xpack.security.enabled", "true"},
    Setting{"xpack.security.enrollment.enabled", "true"},
    Setting{"xpack.security.http.ssl.enabled", "false"},
    Setting{"xpack.security.transport.ssl.enabled", "false"},
    // The node is a cluster of one: its transport port (9300, unencrypted)
    // needs no peer, so it never listens beyond loopback, even when HTTP does.
    Setting{"transport.host", "127.0.0.1"},
};

constexpr std::array kRemoteAccess{
    Setting{"network.host", "0.0.0.0"},
    Setting{"http.host", "0.0.0.0"},
};

// HTTP is plain and carries the superuser's password: a node that serves only
// this host listens on loopback, whatever the package's file (http.host:
// 0.0.0.0) or an earlier database-node set-up left there.
constexpr std::array kLocalAccess{
    Setting{"http.host", "127.0.0.1"},
};

// The user tool starts a JVM; a few seconds is normal, minutes mean it hangs.
constexpr std::chrono::minutes kUserToolLimit{2};

std::string Quoted(std::string_view s) {
  return RE2::QuoteMeta(re2::StringPiece(s.data(), s.size()));
}

RE2 Compile(const std::string& pattern) {
  return RE2(pattern, core::ByteOptions());
}

// Every line of the key in column one, or the nested form's `enabled:` value,
// or else the first commented line: replaced in that order of preference.
bool replaceKey(std::string& text, std::string_view key, std::string_view value) {
  const std::string line = std::string(key) + ": " + std::string(value);
  const std::string rewrite = core::LiteralRewrite(line);

  RE2 plain = Compile("(?m)^" + Quoted(key) + "\\s*:.*$");
  if (core::ReplaceAllRe(text, plain, rewrite) > 0) return true;

  constexpr std::string_view kEnabled = ".enabled";
  if (key.size() > kEnabled.size() && key.find(kEnabled) == key.size() - kEnabled.size()) {
    std::string_view prefix = key.substr(0, key.size() - kEnabled.size());
    if (prefix.ends_with(".ssl")) {
      RE2 nested = Compile("(?m)^(" + Quoted(prefix) +
                           ":\\s*\\n(?:[ \\t]+.*\\n?)*?[ \\t]+enabled\\s*:)[ \\t]*\\S+");
      if (core::ReplaceAllRe(text, nested, "\\1 " + core::LiteralRewrite(value)) > 0) return true;
    }
  }

  // Blanks only between '#' and the key: with any white space a bare "#" line
  // followed by an indented key of some section would be merged into one line.
  RE2 commented = Compile("(?m)^#[ \\t]*" + Quoted(key) + "\\s*:.*$");
  return RE2::Replace(&text, commented, rewrite);
}

// What the tool said, for an error text: without its password prompts, and
// without the password should it ever echo its input.
std::string Redacted(std::string output, const std::string& password) {
  for (std::string_view prompt : {"Enter new password: ", "Retype new password: "})
    output = core::ReplaceAll(std::move(output), prompt, "");
  if (!password.empty()) output = core::ReplaceAll(std::move(output), password, "********");
  output.erase(0, output.find_first_not_of('\n'));  // the line ends after the prompts
  return output;
}

// PASSWORD, when given, goes to the tool's own prompt on a pipe: every
// account can read an argument list in /proc/PID/cmdline.
host::Outcome runUsersTool(std::vector<std::string> args, const std::string* password = nullptr) {
  host::ProcessSpec spec;
  spec.argv.push_back(NodePaths().usersTool);
  for (auto& a : args) spec.argv.push_back(std::move(a));
  // The tool asks "Enter new password:" and then "Retype new password:".
  if (password) spec.stdin_bytes = *password + "\n" + *password + "\n";
  spec.combine_output = true;
  spec.timeout = kUserToolLimit;
  // Whole, so that a password it echoes is never cut at the edge of a kept end
  // and shown in part.
  spec.whole_output_limit = host::kListingLimit;
  return host::RunForOutcome(spec);
}

core::Result<bool> writeIfChanged(const std::string& path, const std::string& before,
                                  const std::string& after) {
  if (after == before) return false;
  if (auto w = host::AtomicWrite(path, after); !w)
    return core::Wrapf(w.error(), "failed to write {}: {}", path);
  return true;
}

}  // namespace

EsNodePaths& NodePaths() {
  static EsNodePaths paths{std::string(kEsYmlPath), std::string(kJvmOptionsPath),
                           std::string(kEsUsersTool)};
  return paths;
}

std::pair<std::string, bool> setEsYmlKey(std::string_view text, std::string_view key,
                                         std::string_view value) {
  std::string out(text);
  bool found = replaceKey(out, key, value);
  if (!found) return {std::string(text), false};
  return {std::move(out), true};
}

std::string applyEsYmlConfig(std::string_view text, bool remote) {
  std::vector<Setting> settings(kRecommended.begin(), kRecommended.end());
  if (remote)
    settings.insert(settings.end(), kRemoteAccess.begin(), kRemoteAccess.end());
  else
    settings.insert(settings.end(), kLocalAccess.begin(), kLocalAccess.end());

  std::string out(text);
  std::vector<std::string> missing;
  for (const auto& s : settings) {
    auto [next, found] = setEsYmlKey(out, s.key, s.value);
    out = std::move(next);
    if (!found) missing.push_back(std::string(s.key) + ": " + std::string(s.value));
  }

  // A single-node cluster refuses to start while an initial master list is set.
  static const RE2 masters(R"((?m)^(cluster\.initial_master_nodes\s*:.*)$)", core::ByteOptions());
  core::ReplaceAllRe(out, masters, "#\\1");

  if (missing.empty()) return out;
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  if (!core::Contains(out, kMarker)) {
    out += '\n';
    out += kMarker;
    out += '\n';
  }
  out += core::Join(missing, "\n");
  out += '\n';
  return out;
}

core::Result<bool> ConfigureElasticsearchYml(bool remote) {
  const std::string path = NodePaths().yml;
  auto text = host::ReadFile(path);
  if (!text) return core::Wrapf(text.error(), "failed to read {}: {}", path);
  return writeIfChanged(path, *text, applyEsYmlConfig(*text, remote));
}

std::string applyJvmHeap(std::string_view text, int heapGB) {
  std::string out(text);
  for (std::string_view opt : {"Xms", "Xmx"}) {
    const std::string line = fmt::format("-{}{}g", opt, heapGB);
    RE2 active = Compile("(?m)^-" + Quoted(opt) + "\\S+$");
    if (core::ReplaceAllRe(out, active, line) > 0) continue;
    RE2 commented = Compile("(?m)^#+\\s*-" + Quoted(opt) + "\\S+$");
    if (RE2::Replace(&out, commented, line)) continue;
    if (out.empty() || !out.ends_with('\n')) out += '\n';
    out += line;
    out += '\n';
  }
  return out;
}

core::Result<bool> SetElasticsearchHeap(int heapGB) {
  const std::string path = NodePaths().jvmOptions;
  auto text = host::ReadFile(path);
  if (!text) return core::Wrapf(text.error(), "failed to read {}: {}", path);
  return writeIfChanged(path, *text, applyJvmHeap(*text, heapGB));
}

core::Result<void> CreateElasticsearchUser(const std::string& password) {
  const std::string& tool = NodePaths().usersTool;
  if (host::PathExists(tool) != host::Exists::kYes)
    return core::Failf("{} not found: is the elasticsearch package installed correctly?", tool);
  auto r = runUsersTool({"useradd", std::string(kEsPlatformUser), "-r", "superuser"}, &password);
  if (r.status) return {};
  if (core::Contains(core::ToLower(r.output), "already exists"))
    return core::Fail("elasticsearch user already exists", core::ErrorKind::kEsUserExists);
  return core::Failf("elasticsearch-users useradd failed: {}: {}", r.status.error().text(),
                     Redacted(r.output, password));
}

core::Result<void> ResetElasticsearchUserPassword(const std::string& password) {
  auto r = runUsersTool({"passwd", std::string(kEsPlatformUser)}, &password);
  if (r.status) return {};
  return core::Failf("elasticsearch-users passwd failed: {}: {}", r.status.error().text(),
                     Redacted(r.output, password));
}

core::Result<void> DeleteElasticsearchUser() {
  auto r = runUsersTool({"userdel", std::string(kEsPlatformUser)});
  // The tool says "doesn't exist"; both spellings mean the user is gone.
  std::string out = core::ToLower(r.output);
  if (r.status || core::Contains(out, "does not exist") || core::Contains(out, "doesn't exist"))
    return {};
  return core::Failf("elasticsearch-users userdel failed: {}: {}", r.status.error().text(),
                     r.output);
}

}  // namespace search
