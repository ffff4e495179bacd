#include "backup/restore/plan.h"

#include "backup/backup.h"
#include "backup/databases/db_commands.h"
#include "backup/databases/mongo_names.h"
#include "console/log.h"
#include "core/text.h"

namespace backup::restore {
namespace {

core::Result<VerifyParts> MakePlan(const backupManifest& m, RestoreParts& plan) {
  console::Infof("Archive created at {} (oxa_ctl {})", m.CreatedAt, m.OxaCtlVersion);
  console::Infof("Archive contents: postgres_dbs={} mongo_dbs={} tokens={}",
                 core::ListV(m.PostgresDBs), core::ListV(m.MongoDBs), m.HasTokens);
  if (plan.postgres && m.PostgresDBs.empty()) {
    console::Warnf("Archive contains no postgres dumps — skipping postgres restore");
    plan.postgres = false;
  }
  if (plan.mongo && m.MongoDBs.empty()) {
    console::Warnf("Archive contains no mongo dumps — skipping mongo restore");
    plan.mongo = false;
  }
  if (plan.tokens && !m.HasTokens) {
    console::Warnf("Archive contains no tokens file — skipping tokens restore");
    plan.tokens = false;
  }
  if (!plan.postgres && !plan.mongo && !plan.tokens)
    return core::Fail("nothing to restore — archive is empty or all parts excluded");
  // A database whose side copy could not be named is refused before
  // anything is changed. So is any but the platform's own two: the switch
  // drops what it replaces (an operator's database, template1), and a side
  // copy of another name would be no leftover the next run knows.
  if (plan.postgres)
    for (const auto& db : m.PostgresDBs) {
      if (db != kMainDB && db != kVodDB)
        return core::Failf(
            "archive holds a dump of PostgreSQL database {}, which is not one of the platform's "
            "({}, {}); nothing was changed",
            core::Quote(db), kMainDB, kVodDB);
      if (auto side = sideDBName(db); !side) return std::unexpected(side.error());
      if (auto retired = retiredDBName(db); !retired) return std::unexpected(retired.error());
    }
  // Each MongoDB archive restores the one database it is named for; a name
  // mongorestore would read as a pattern, or that no database can have, is
  // refused before anything is changed.
  if (plan.mongo)
    for (const auto& db : m.MongoDBs) {
      if (auto why = mongoDBNameProblem(db))
        return core::Failf(
            "archive names MongoDB database {}, which cannot be restored alone: {}; nothing was "
            "changed",
            core::Quote(db), *why);
      // Nor another database of the server (admin holds its users).
      if (db != kImagesDB && db != kContentDB)
        return core::Failf(
            "archive holds a dump of MongoDB database {}, which is not one of the platform's "
            "({}, {}); nothing was changed",
            core::Quote(db), kImagesDB, kContentDB);
    }
  console::Infof("Restore plan: postgres={} mongo={} tokens={}", plan.postgres, plan.mongo,
                 plan.tokens);
  return VerifyParts{.postgres = plan.postgres,
                     .mongo = plan.mongo,
                     .tokens = plan.tokens,
                     .postgres_read_by_loads = true};
}

core::Error CheckError(const CheckFailure& f) {
  switch (f.stage) {
    case CheckStage::kManifest:
      return f.error.wrap("failed to read manifest");
    case CheckStage::kPlan:
      return f.error;
    case CheckStage::kVerify:
      break;
  }
  return f.error.wrap("archive verification failed, nothing was changed");
}

}  // namespace

CheckedPlan::CheckedPlan(std::unique_ptr<archive::ByteReader> second, RestoreParts wanted)
    : second_(std::move(second)), parts_(wanted) {
  // The plan is written on the check's thread before WaitForPlan returns.
  check_.emplace(*second_, [this](const backupManifest& m) -> core::Result<VerifyParts> {
    postgres_dbs_ = m.PostgresDBs;
    return MakePlan(m, parts_);
  });
}

core::Result<std::unique_ptr<CheckedPlan>> CheckAndPlan(archive::ByteReader& archive,
                                                        RestoreParts wanted) {
  // One opened archive, read twice at once: the check and the loads. An
  // archive replaced at its place meanwhile cannot slip in between.
  auto second = archive.CloneReader();
  if (!second) return core::Wrapf(second.error(), "failed to read manifest: {}");

  console::Stepf("Verifying archive");
  auto checked = std::make_unique<CheckedPlan>(std::move(*second), wanted);
  if (!checked->check().WaitForPlan())
    return std::unexpected(CheckError(checked->check().Result().error()));
  return checked;
}

}  // namespace backup::restore
