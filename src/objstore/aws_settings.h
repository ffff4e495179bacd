// Where the store is and how to sign for it, found the way the AWS tools
// find it: the AWS_* environment variables over the shared files
// ~/.aws/credentials and ~/.aws/config.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace objstore {

struct AwsSettings {
  std::string access_key, secret_key, session_token;
  std::string region;    // "us-east-1" when nothing names one
  std::string endpoint;  // scheme://host[:port], no trailing slash
  bool path_style = false;
  std::string ca_bundle;  // empty: the system's CA store
  // "environment" or the path of the file the keys came from.
  std::string credentials_from;
  // A value came only from AWS_* variables: a cron job would not have it.
  bool needs_environment = false;
  // E.g. a credentials file readable by group or others, naming it.
  std::vector<std::string> warnings;
};

struct AwsInputs {
  std::map<std::string, std::string> env;  // the AWS_* variables that are set
  std::string home;                        // where .aws/ lives
};

core::Result<AwsSettings> ResolveAwsSettings(const AwsInputs& in);
// For this process: its environment and the effective user's home from the
// password database (under cron, root's), not only $HOME.
core::Result<AwsSettings> LoadAwsSettings();

}  // namespace objstore
