/*
 * Builds the stamped names of archives and reads the stamp back, both in the host's local time, so
 * a name gives back the same moment only under the same time zone rules. The loose test accepts
 * anything between prefix and suffix, while the strict parse demands exactly a stamp there and is
 * the one that yields a time.
 */
#include "backup/storage/archive_names.h"

#include <cctype>

namespace backup::storage {
namespace {

bool Digits(std::string_view s) {
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Checks nothing itself: callers pass at most four characters that Digits has accepted, so it
// cannot overflow.
int Number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::string DefaultArchiveName(time_t when, bool encrypted) {
  struct tm tm {};
  ::localtime_r(&when, &tm);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(kArchivePrefix) + buf +
         std::string(encrypted ? kEncryptedArchiveSuffix : kArchiveSuffix);
}

bool IsArchiveName(std::string_view name) {
  if (name.find('/') != std::string_view::npos || !name.starts_with(kArchivePrefix)) return false;
  std::string_view rest = name.substr(kArchivePrefix.size());
  return rest.ends_with(kArchiveSuffix) || rest.ends_with(kEncryptedArchiveSuffix);
}

std::optional<time_t> ArchiveNameTime(std::string_view name) {
  if (!name.starts_with(kArchivePrefix)) return std::nullopt;
  std::string_view rest = name.substr(kArchivePrefix.size());
  // YYYYmmdd-HHMMSS
  constexpr size_t kStamp = 15;
  if (rest.size() < kStamp) return std::nullopt;
  std::string_view tail = rest.substr(kStamp);
  if (tail != kArchiveSuffix && tail != kEncryptedArchiveSuffix) return std::nullopt;
  std::string_view date = rest.substr(0, 8), time = rest.substr(9, 6);
  if (rest[8] != '-' || !Digits(date) || !Digits(time)) return std::nullopt;
  struct tm tm {};
  tm.tm_year = Number(date.substr(0, 4)) - 1900;
  tm.tm_mon = Number(date.substr(4, 2)) - 1;
  tm.tm_mday = Number(date.substr(6, 2));
  tm.tm_hour = Number(time.substr(0, 2));
  tm.tm_min = Number(time.substr(2, 2));
  tm.tm_sec = Number(time.substr(4, 2));
  // -1 lets mktime work out whether daylight saving applied at that time.
  tm.tm_isdst = -1;
  struct tm given = tm;
  time_t t = ::mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  // mktime folds 20260231 into March: such a name is not a time stamp.
  if (tm.tm_year != given.tm_year || tm.tm_mon != given.tm_mon || tm.tm_mday != given.tm_mday)
    return std::nullopt;
  // The date check misses overflow within one day: 20260105-126000 becomes 13:00 on the same date
  // and is refused only here.
  if (given.tm_hour > 23 || given.tm_min > 59 || given.tm_sec > 60) return std::nullopt;
  return t;
}

}  // namespace backup::storage
