// Text edits of RabbitMQ's and MongoDB's configuration for the platform.
// Pure: text in, text out.
#pragma once

#include <string>
#include <string_view>

namespace setup {

// rabbitmq-env.conf: enables the commented-out loopback binding; anything
// after the address on that line stays.
std::string EnableRabbitLoopback(std::string_view env_conf);

enum class MongoEdit { kAlreadyConfigured, kChanged, kNoStorage, kWouldBreakYaml };
struct MongoResult {
  MongoEdit kind;
  std::string text;     // the input unchanged unless kind is kChanged
  std::string problem;  // kWouldBreakYaml: what is wrong with the edited text
};

// The WiredTiger cache block added under the storage section, as it reads in
// a file indented by two spaces.
inline constexpr std::string_view kMongoCacheBlock =
    "  wiredTiger:\n    engineConfig:\n      cacheSizeGB: 2\n";

// mongod.conf: gives the storage section a 2 GB WiredTiger cache, indented in
// the unit the section's children use. Any mention of cacheSizeGB, even in a
// comment, means the operator already chose one. A file that parses as YAML
// is only changed when the result parses too and holds the size where MongoDB
// reads it (kWouldBreakYaml otherwise).
MongoResult AddMongoCacheBlock(std::string_view conf);

}  // namespace setup
