/*
 * Runs CheckArchive on its own thread and lets other threads wait for two points: the plan made,
 * and the pass ended. mu_ guards planned_, done_ and result_, and cv_ announces both points.
 */
#include "backup/restore/background_check.h"

namespace backup {

BackgroundCheck::BackgroundCheck(archive::ByteReader& archive, PlanParts plan) {
  thread_ = std::thread([this, &archive, plan = std::move(plan)] {
    auto r = CheckArchive(
        archive,
        [&](const backupManifest& m) -> core::Result<VerifyParts> {
          auto parts = plan(m);
          if (parts) {
            std::lock_guard lk(mu_);
            planned_ = true;
            cv_.notify_all();
          }
          return parts;
        },
        &stop_);
    std::lock_guard lk(mu_);
    // A failure once Stop was asked for is put down to it.
    hit_stop_ = !r.has_value() && stop_.load();
    // Set after hit_stop_, so whoever sees Failed() true can rely on Stopped().
    failed_ = !r.has_value();
    result_ = std::move(r);
    done_ = true;
    cv_.notify_all();
  });
}

BackgroundCheck::~BackgroundCheck() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

bool BackgroundCheck::WaitForPlan() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return planned_ || done_; });
  // True even if the pass has failed since, so Result() must still be asked before switching.
  return planned_;
}

const std::expected<backupManifest, CheckFailure>& BackgroundCheck::Result() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_; });
  return *result_;
}

}  // namespace backup
