// The names of the backup metrics file: what a backup run writes for the
// node exporter's textfile collector and what `status` reads back. One list,
// so the writer and the reader cannot drift apart.
#pragma once

#include <string_view>

namespace backup::metrics {

// Debian's prometheus-node-exporter reads *.prom files from this directory.
inline constexpr std::string_view kDefaultDir = "/var/lib/prometheus/node-exporter";
inline constexpr std::string_view kDefaultFile =
    "/var/lib/prometheus/node-exporter/oxa_ctl_backup.prom";

// Gauges; timestamps are Unix seconds.
inline constexpr std::string_view kLastAttemptTimestamp =
    "oxa_ctl_backup_last_attempt_timestamp_seconds";
inline constexpr std::string_view kLastSuccessTimestamp =
    "oxa_ctl_backup_last_success_timestamp_seconds";
inline constexpr std::string_view kLastResult = "oxa_ctl_backup_last_result";  // 1 ok, 0 failed
inline constexpr std::string_view kLastDuration = "oxa_ctl_backup_last_duration_seconds";
inline constexpr std::string_view kLastSizeBytes = "oxa_ctl_backup_last_size_bytes";
// One sample per part, labelled part="postgres" | "mongo" | "tokens"; 1 included, 0 not.
inline constexpr std::string_view kLastPartIncluded = "oxa_ctl_backup_last_part_included";
inline constexpr std::string_view kPartLabel = "part";
// One sample per destination of the last run, labelled kind="local" | "s3"
// and place= the directory or the bucket; 1 when the archive reached it
// (written, or uploaded whole), 0 when it did not.
inline constexpr std::string_view kLastDestinationOk = "oxa_ctl_backup_last_destination_ok";
inline constexpr std::string_view kKindLabel = "kind";
inline constexpr std::string_view kPlaceLabel = "place";

static_assert(kDefaultFile.starts_with(kDefaultDir));

}  // namespace backup::metrics
