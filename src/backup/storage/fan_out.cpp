/*
 * Repeats each block to the targets one after another and stops at the first that fails, so the
 * writers are in step only while writes succeed. Commit then publishes them in sequence and undoes
 * the earlier ones when a later one fails. The abort flag is atomic and read again before each
 * target, so an Abort during Commit keeps later ones from being published.
 */
#include "backup/storage/fan_out.h"

#include <atomic>

#include "console/log.h"

namespace backup::storage {
namespace {

class FanOutWriter : public ArchiveWriter {
 public:
  explicit FanOutWriter(std::vector<FanOutTarget> targets) : targets_(std::move(targets)) {}
  core::Result<void> Write(std::string_view data) override {
    for (auto& t : targets_)
      if (auto r = t.writer->Write(data); !r)
        return core::Wrapf(r.error(), "{}: {}", t.place->Where(t.name));
    return {};
  }
  core::Result<void> Commit() override {
    for (size_t i = 0; i < targets_.size(); ++i) {
      auto& t = targets_[i];
      if (aborted_) return core::Fail("aborted");
      auto r = t.writer->Commit();
      if (r) continue;
      // With three targets and a failure at i = 1, target 2 is aborted and target 0, already
      // published, is removed.
      for (size_t j = i + 1; j < targets_.size(); ++j) targets_[j].writer->Abort();
      for (size_t j = 0; j < i; ++j) Withdraw(targets_[j]);
      return core::Wrapf(r.error(), "{}: {}", t.place->Where(t.name));
    }
    return {};
  }
  void Abort() override {
    aborted_ = true;
    for (auto& t : targets_) t.writer->Abort();
  }

 private:
  static void Withdraw(FanOutTarget& t) {
    std::string where = t.place->Where(t.name);
    // A failed removal is only logged, as Commit goes on to return the error that led here.
    if (auto r = t.place->Remove(t.name); !r)
      console::Errorf("Failed to remove {} after the backup failed: {}; remove it by hand", where,
                      r.error().text());
    else
      console::Infof("Removed {}: the backup failed at another destination", where);
  }

  std::vector<FanOutTarget> targets_;
  std::atomic<bool> aborted_{false};
};

}  // namespace

std::unique_ptr<ArchiveWriter> FanOut(std::vector<FanOutTarget> targets) {
  return std::make_unique<FanOutWriter>(std::move(targets));
}

}  // namespace backup::storage
