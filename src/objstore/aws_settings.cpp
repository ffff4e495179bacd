/*
 * Works out keys, region, endpoint and addressing style for the object store. LoadAwsSettings
 * collects the AWS_* variables and the home directory, and ResolveAwsSettings runs Resolve on them
 * twice, with and without the variables, to learn whether the result depends on them. Resolve
 * reads both shared files through ReadIni, which refuses a file that fails the ownership and mode
 * checks before it parses a byte. Absent and empty values count as the same throughout, which is
 * what lets each setting fall through a chain of sources.
 */
#include "objstore/aws_settings.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/text.h"
#include "host/files.h"

// POSIX leaves this declaration to the program; the array ends with a null pointer.
extern char** environ;

namespace objstore {
namespace {

// section -> key -> value; a nested block ("s3 =" and indented lines under
// it) gives keys "s3.NAME".
using Ini = std::map<std::string, std::map<std::string, std::string>>;

// Lenient by design of its loop: a line that is neither a header nor KEY=VALUE is skipped, and a
// repeated key keeps its last value. Keys are lower-cased, section names keep their case.
Ini ParseIni(std::string_view text) {
  // Editors on other systems start the file with a byte-order mark.
  std::string_view bom;
  text = core::SplitBom(text, &bom);
  Ini ini;
  std::string section, parent;
  bool have_section = false;
  for (const std::string& raw : core::Lines(text)) {
    std::string_view line = core::Trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // Taken from the raw line because Trim has removed the indent; raw cannot be empty here, since
    // blank lines were skipped above.
    bool indented = raw.front() == ' ' || raw.front() == '\t';
    if (line.front() == '[' && line.back() == ']') {
      section = std::string(core::Trim(line.substr(1, line.size() - 2)));
      // Creates the section even when no key follows, so Section() can tell an empty profile from
      // a missing one.
      ini[section];
      have_section = true;
      // Otherwise an indented line under the new header would join a block of the section before.
      parent.clear();
      continue;
    }
    // Only the first '=' splits, so a secret that itself holds '=' stays whole.
    auto eq = line.find('=');
    if (!have_section || eq == std::string_view::npos) continue;
    std::string key = core::ToLower(core::Trim(line.substr(0, eq)));
    std::string value(core::Trim(line.substr(eq + 1)));
    if (indented && !parent.empty()) {
      ini[section][parent + "." + key] = value;
      continue;
    }
    // Only a key with an empty value opens a block; "region = x" closes it.
    parent = value.empty() ? key : "";
    ini[section][key] = value;
  }
  return ini;
}

struct IniFile {
  std::string path;
  bool exists = false;
  Ini ini;
};

// These files decide where the archives go and with which keys: one that
// another account can change (through a symlink, its directory or its mode)
// could send the platform's data to a store of its choosing.
core::Result<void> CheckOnlyOursCanChange(const std::string& path) {
  uid_t me = ::geteuid();
  auto check = [&](const std::string& p, const char* what) -> core::Result<void> {
    struct stat st {};
    // A path that cannot be examined passes here; reading the file then reports what is wrong.
    if (::stat(p.c_str(), &st) != 0) return {};
    if (st.st_uid != me && st.st_uid != 0)
      return core::Failf(
          "{} {} belongs to another account (uid {}) and is not used: it decides where backups go "
          "and with which keys; make it yours (chown) or remove it",
          what, p, st.st_uid);
    // World-writable with the sticky bit, like /tmp at 1777, is accepted for a directory: there
    // other accounts cannot rename or delete a file they do not own.
    bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if ((st.st_mode & S_IWOTH) && !sticky_dir)
      return core::Failf(
          "{} {} can be changed by any account (mode {:04o}) and is not used: chmod o-w {}", what,
          p, st.st_mode & 07777, p);
    return {};
  };
  // Follows symlinks first, so the checks fall on the real file and the directory that holds it.
  // Null, as for a missing file, leaves the verdict to the read in ReadIni.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string resolved(real);
  ::free(real);
  if (auto ok = check(resolved, "the AWS settings file"); !ok) return ok;
  std::string dir = resolved.substr(0, resolved.rfind('/'));
  // A file directly under the root, "/config", leaves dir empty, which stands for "/".
  return check(dir.empty() ? "/" : dir, "the directory of the AWS settings file");
}

// A missing file is no error: it comes back with no sections, and the lookups fall through to the
// next source. Any other read failure stops the resolution.
core::Result<IniFile> ReadIni(const std::string& path) {
  IniFile f{path};
  if (auto ok = CheckOnlyOursCanChange(path); !ok) return std::unexpected(ok.error());
  auto text = host::ReadFile(path);
  if (!text) {
    if (text.error().is(core::ErrorKind::kNotFound)) return f;
    return core::Wrapf(text.error(), "read {}: {}", path);
  }
  f.exists = true;
  f.ini = ParseIni(*text);
  return f;
}

// The pointer leads into f.ini and is good only while f lives; null means no such section.
const std::map<std::string, std::string>* Section(const IniFile& f, const std::string& name) {
  auto it = f.ini.find(name);
  return it == f.ini.end() ? nullptr : &it->second;
}

// Accepts the null that Section returns, so callers need not test for a missing profile.
std::string Get(const std::map<std::string, std::string>* s, const std::string& key) {
  if (!s) return "";
  auto it = s->find(key);
  return it == s->end() ? "" : it->second;
}

std::string Env(const AwsInputs& in, const std::string& name) {
  auto it = in.env.find(name);
  return it == in.env.end() ? "" : it->second;
}

bool IsIpAddress(std::string_view host) {
  if (host.starts_with('[')) return true;
  if (host.empty()) return false;
  for (char ch : host)
    if (!(ch == '.' || (ch >= '0' && ch <= '9'))) return false;
  return true;
}

// An IPv6 host keeps its brackets; port is empty when the URL names none.
struct EndpointParts {
  std::string scheme, host, port;
};

core::Result<EndpointParts> SplitEndpoint(std::string_view url) {
  EndpointParts p;
  auto sep = url.find("://");
  if (sep == std::string_view::npos)
    return core::Failf(
        "endpoint URL \"{}\" has no scheme: write http://HOST[:PORT] or https://HOST[:PORT]", url);
  p.scheme = core::ToLower(url.substr(0, sep));
  if (p.scheme != "http" && p.scheme != "https")
    return core::Failf("endpoint URL \"{}\": only http:// and https:// are supported", url);
  std::string_view rest = url.substr(sep + 3);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos)
    return core::Failf(
        "endpoint URL \"{}\" must be only scheme://host[:port], without a path, query or user",
        url);
  // Unsigned, because as a signed char a byte from 0x80 up would be negative and count as a
  // control character.
  for (unsigned char ch : rest)
    if (ch <= 0x20 || ch == 0x7f)
      return core::Failf("endpoint URL \"{}\" holds a space or a control character", url);
  std::string_view host = rest;
  // A colon starts a port only after the closing bracket. In "[::1]" the last colon (2) is before
  // the bracket (4), so there is no port; in "[::1]:9000" it is at 5 and there is.
  auto close = rest.rfind(']');
  auto colon = rest.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = rest.substr(0, colon);
    p.port = std::string(rest.substr(colon + 1));
    if (p.port.empty() || p.port.find_first_not_of("0123456789") != std::string::npos)
      return core::Failf("endpoint URL \"{}\" has an invalid port", url);
  }
  if (host.empty()) return core::Failf("endpoint URL \"{}\" has no host", url);
  p.host = core::ToLower(host);
  return p;
}

// The config file heads its sections "[profile NAME]", except for default; the credentials file
// uses the bare name.
std::string ProfileSectionInConfig(const std::string& profile) {
  return profile == "default" ? "default" : "profile " + profile;
}

core::Result<AwsSettings> Resolve(const AwsInputs& in) {
  AwsSettings s;
  std::string profile = Env(in, "AWS_PROFILE");
  // Remembers that a profile was asked for by name: if neither file has it that is an error of its
  // own, while a missing default only means no keys.
  bool named = !profile.empty();
  if (!named) profile = "default";
  std::string aws_dir = in.home + "/.aws";
  std::string config_path = Env(in, "AWS_CONFIG_FILE");
  if (config_path.empty()) config_path = aws_dir + "/config";
  std::string creds_path = Env(in, "AWS_SHARED_CREDENTIALS_FILE");
  if (creds_path.empty()) creds_path = aws_dir + "/credentials";
  auto config = ReadIni(config_path);
  if (!config) return std::unexpected(config.error());
  auto creds = ReadIni(creds_path);
  if (!creds) return std::unexpected(creds.error());
  const auto* conf_sec = Section(*config, ProfileSectionInConfig(profile));
  if (!conf_sec && profile == "default") conf_sec = Section(*config, "profile default");
  const auto* cred_sec = Section(*creds, profile);

  std::string env_key = Env(in, "AWS_ACCESS_KEY_ID"), env_secret = Env(in, "AWS_SECRET_ACCESS_KEY");
  // Both variables or neither: one alone is ignored and the files are searched. With both set, a
  // profile that does not exist is not an error either.
  if (!env_key.empty() && !env_secret.empty()) {
    s.access_key = env_key;
    s.secret_key = env_secret;
    s.session_token = Env(in, "AWS_SESSION_TOKEN");
    s.credentials_from = "environment";
  } else if (named && !conf_sec && !cred_sec) {
    return core::Failf("AWS_PROFILE names the profile \"{}\", which neither {} nor {} has", profile,
                       creds_path, config_path);
  } else {
    // The credentials file goes before the config file. Id, secret and token are taken from one
    // section together, so keys of two accounts never mix.
    for (auto [sec, path] : {std::pair{cred_sec, creds->path}, std::pair{conf_sec, config->path}}) {
      if (Get(sec, "aws_access_key_id").empty() || Get(sec, "aws_secret_access_key").empty())
        continue;
      s.access_key = Get(sec, "aws_access_key_id");
      s.secret_key = Get(sec, "aws_secret_access_key");
      s.session_token = Get(sec, "aws_session_token");
      s.credentials_from = path;
      break;
    }
    if (s.access_key.empty())
      return core::Failf(
          "no credentials for the object store: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, "
          "or put aws_access_key_id and aws_secret_access_key under [{}] in {}",
          profile, creds_path);
  }

  s.region = Env(in, "AWS_REGION");
  if (s.region.empty()) s.region = Env(in, "AWS_DEFAULT_REGION");
  if (s.region.empty()) s.region = Get(conf_sec, "region");
  if (s.region.empty()) s.region = "us-east-1";

  // The S3-specific name wins over the general one, and the variables win over the config file.
  std::string endpoint = Env(in, "AWS_ENDPOINT_URL_S3");
  if (endpoint.empty()) endpoint = Env(in, "AWS_ENDPOINT_URL");
  if (endpoint.empty()) endpoint = Get(conf_sec, "s3.endpoint_url");
  if (endpoint.empty()) endpoint = Get(conf_sec, "endpoint_url");
  bool custom = !endpoint.empty();
  if (!custom) endpoint = "https://s3." + s.region + ".amazonaws.com";
  auto parts = SplitEndpoint(endpoint);
  if (!parts) return std::unexpected(parts.error());
  // Rebuilt from the checked parts, which drops trailing slashes and lower-cases scheme and host.
  s.endpoint = parts->scheme + "://" + parts->host + (parts->port.empty() ? "" : ":" + parts->port);
  // The leading dot keeps a host such as "notamazonaws.com" from matching.
  bool aws_host = parts->host == "amazonaws.com" || parts->host.ends_with(".amazonaws.com");
  std::string style = core::ToLower(Get(conf_sec, "s3.addressing_style"));
  if (style == "path") {
    s.path_style = true;
  } else if (style == "virtual") {
    s.path_style = false;
  } else {
    // Without an explicit style, a custom endpoint outside AWS gets path style: virtual style
    // needs a host name for each bucket.
    s.path_style = (custom && !aws_host) || IsIpAddress(parts->host);
  }

  s.ca_bundle = Env(in, "AWS_CA_BUNDLE");
  if (s.ca_bundle.empty()) s.ca_bundle = Get(conf_sec, "ca_bundle");

  // Only the file that supplied the keys is examined. Mode 0640 & 077 leaves 040 and warns; 0600
  // leaves 0. It stays a warning, so the command goes on.
  if (s.credentials_from != "environment") {
    struct stat st {};
    if (::stat(s.credentials_from.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
      s.warnings.push_back(
          fmt::format("{} holds the object store's secret key and is readable by group or others "
                      "(mode {:04o}): chmod 600 {}",
                      s.credentials_from, st.st_mode & 07777, s.credentials_from));
  }
  return s;
}

}  // namespace

core::Result<AwsSettings> ResolveAwsSettings(const AwsInputs& in) {
  auto s = Resolve(in);
  if (!s) return s;
  // What a job without these variables (cron) would get.
  AwsInputs bare{{}, in.home};
  auto without = Resolve(bare);
  // A failure without the variables settles it before `without` is dereferenced. credentials_from
  // is not compared: the same keys in a file serve a cron job as well.
  s->needs_environment = !without || without->access_key != s->access_key ||
                         without->secret_key != s->secret_key ||
                         without->session_token != s->session_token ||
                         without->region != s->region || without->endpoint != s->endpoint ||
                         without->path_style != s->path_style || without->ca_bundle != s->ca_bundle;
  return s;
}

core::Result<AwsSettings> LoadAwsSettings() {
  AwsInputs in;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || !kv.starts_with("AWS_")) continue;
    // The name ends at the first '=', so the value may hold more of them.
    in.env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir) {
    in.home = pw->pw_dir;
  } else if (const char* h = std::getenv("HOME")) {
    in.home = h;
  }
  if (in.home.empty()) return core::Fail("cannot find the home directory that holds .aws/");
  return ResolveAwsSettings(in);
}

}  // namespace objstore
