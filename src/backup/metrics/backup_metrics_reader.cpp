/*
 * Turns a metrics file in the Prometheus text format back into a BackupMetrics. ReadBackupMetrics
 * loads the text within a size limit and passes it to parseBackupMetrics, which has ParseSample
 * split each line and keeps the samples whose names match the given GaugeNames, so one parser
 * serves backup and rehearsal files. Lines that do not parse are skipped, while a file that cannot
 * be loaded is reported through its state and error.
 */
#include "backup/metrics/backup_metrics_reader.h"

#include <charconv>
#include <cmath>
#include <filesystem>

#include "backup/archive/file_reader.h"
#include "backup/metrics/backup_metrics_names.h"
#include "core/text.h"
#include "host/files.h"

namespace backup::metrics {
namespace {

// The file holds a few hundred bytes; anything far larger is not ours.
constexpr size_t kMaxMetricsBytes = 1 << 20;

// A digit is refused in first place, so a line such as "9lives 1" has no name and ParseSample
// drops it.
bool NameChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  return alpha || (!first && c >= '0' && c <= '9');
}

// A sample's value: Go float syntax as the exposition format allows it,
// including NaN and the signed infinities.
std::optional<double> ParseValue(std::string_view t) {
  if (t == "NaN") return NAN;
  if (t == "+Inf" || t == "Inf") return INFINITY;
  if (t == "-Inf") return -INFINITY;
  // from_chars takes a leading minus but not a plus.
  if (t.starts_with('+')) t.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole token has to be used up: "12ab" parses as 12 but stops at the a, so it is refused.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

struct Sample {
  std::string_view name;
  // Set even for empty braces, so name{} 1 is not mistaken for the plain gauge.
  bool labelled = false;
  std::string_view labels;  // between the braces
  double value = 0;
};

// The value of one label, unescaped; none when it is not there or the label
// text is malformed.
std::optional<std::string> Label(std::string_view labels, std::string_view want) {
  // In a="x",b="y" the first pass has eq at 1, reads x from 3 up to the quote at 4 and resumes at
  // 5, where the comma is skipped.
  size_t i = 0;
  while (i < labels.size()) {
    while (i < labels.size() && (labels[i] == ' ' || labels[i] == ',')) ++i;
    size_t eq = labels.find('=', i);
    if (eq == std::string_view::npos || eq + 1 >= labels.size() || labels[eq + 1] != '"')
      return std::nullopt;
    std::string_view key = core::TrimBlanks(labels.substr(i, eq - i));
    std::string value;
    size_t j = eq + 2;
    for (; j < labels.size() && labels[j] != '"'; ++j) {
      if (labels[j] == '\\' && j + 1 < labels.size()) {
        ++j;
        value += labels[j] == 'n' ? '\n' : labels[j];
      } else {
        value += labels[j];
      }
    }
    if (j >= labels.size()) return std::nullopt;
    if (key == want) return value;
    i = j + 1;
  }
  return std::nullopt;
}

// name [{labels}] value [timestamp]; nullopt for anything else.
std::optional<Sample> ParseSample(std::string_view line) {
  line = core::TrimBlanks(line);
  if (line.empty() || line.starts_with('#')) return std::nullopt;
  size_t i = 0;
  while (i < line.size() && NameChar(line[i], i == 0)) ++i;
  if (i == 0) return std::nullopt;
  Sample s{line.substr(0, i)};
  if (i < line.size() && line[i] == '{') {
    s.labelled = true;
    // A closing brace inside a quoted label value must not end the label set: {p="/a}b"} closes at
    // the second one.
    bool quoted = false;
    size_t open = i + 1;
    for (++i; i < line.size(); ++i) {
      char c = line[i];
      if (quoted && c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && c == '}') {
        break;
      }
    }
    if (i >= line.size()) return std::nullopt;
    s.labels = line.substr(open, i - open);
    ++i;
  }
  auto rest = core::Fields(line.substr(i));
  if (rest.empty() || rest.size() > 2) return std::nullopt;
  // Without this check "load-1 5" would pass as load with value -1 and timestamp 5.
  if (i < line.size() && line[i] != ' ' && line[i] != '\t') return std::nullopt;
  auto v = ParseValue(rest[0]);
  if (!v) return std::nullopt;
  s.value = *v;
  return s;
}

std::optional<int64_t> AsTime(double v) {
  // Up to the year 9999; a writer's bug must not overflow the conversion.
  if (!std::isfinite(v) || v < 0 || v > 253402300799.0) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

const GaugeNames kBackupGauges = {
    .attempt = kLastAttemptTimestamp, .success = kLastSuccessTimestamp, .result = kLastResult};

BackupMetrics parseBackupMetrics(std::string_view text, const GaugeNames& names) {
  BackupMetrics m;
  // Kept apart from the optionals because a first sample with an unusable value still counts:
  // after a success of -5, a later success of 10 is ignored and last_success stays empty.
  bool seen_attempt = false, seen_success = false, seen_result = false, seen_created = false;
  for (const auto& line : core::Lines(text)) {
    auto s = ParseSample(line);
    if (!s) continue;
    if (s->labelled) {
      if (s->name != kLastDestinationOk) continue;
      auto kind = Label(s->labels, kKindLabel);
      auto place = Label(s->labels, kPlaceLabel);
      if (kind && place && (s->value == 0 || s->value == 1))
        m.destinations.push_back({*kind, *place, s->value == 1});
      continue;
    }
    if (s->name == names.attempt && !seen_attempt) {
      seen_attempt = true;
      m.last_attempt = AsTime(s->value);
    } else if (s->name == names.success && !seen_success) {
      seen_success = true;
      m.last_success = AsTime(s->value);
    } else if (s->name == names.result && !seen_result) {
      seen_result = true;
      if (s->value == 1) m.last_ok = true;
      if (s->value == 0) m.last_ok = false;
    } else if (!names.archive_created.empty() && s->name == names.archive_created &&
               !seen_created) {
      seen_created = true;
      m.archive_created = AsTime(s->value);
    }
  }
  return m;
}

BackupMetricsFile ReadBackupMetrics(const std::string& path, const GaugeNames& names) {
  BackupMetricsFile f;
  f.path = path;
  if (host::ReportedMissing(path)) return f;
  // Assumed from here on, so that each early return below reports a failure; only a complete read
  // changes it.
  f.state = BackupMetricsFile::State::kUnreadable;
  // Opening a FIFO planted in its place would block.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    f.error = ec ? ec.message() : "not a regular file";
    return f;
  }
  auto in = backup::archive::FileReader::Open(path);
  if (!in) {
    f.error = in.error().text();
    return f;
  }
  std::string text;
  char buf[8192];
  while (true) {
    auto n = in->Read(buf, sizeof buf);
    if (!n) {
      f.error = n.error().text();
      return f;
    }
    if (*n == 0) break;
    text.append(buf, *n);
    // Checked after each chunk, so the text never grows beyond 1 MiB plus one 8 KiB chunk, however
    // long the file.
    if (text.size() > kMaxMetricsBytes) {
      f.error = "larger than 1 MiB";
      return f;
    }
  }
  f.state = BackupMetricsFile::State::kRead;
  f.metrics = parseBackupMetrics(text, names);
  return f;
}

}  // namespace backup::metrics
