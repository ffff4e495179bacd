#include "search/setup_changes.h"

#include "console/log.h"
#include "core/text.h"
#include "search/es_node_config.h"
#include "search/es_node_files.h"

namespace search {

void SetupChanges::Begin(std::string doing) {
  // No new step starts once an interrupt is being handled.
  host::interrupt::ParkIfInterrupted();
  std::lock_guard lk(mu_);
  doing_ = std::move(doing);
}

void SetupChanges::Done(std::string changed) {
  std::lock_guard lk(mu_);
  doing_.clear();
  if (!changed.empty()) changed_.push_back(std::move(changed));
}

void SetupChanges::UserCreating() {
  std::lock_guard lk(mu_);
  user_ = User::kCreating;
}

void SetupChanges::UserCreated(bool created) {
  std::lock_guard lk(mu_);
  user_ = created ? User::kCreated : User::kUntouched;
}

std::string SetupChanges::Interrupted(int sig, const std::string& rerun) {
  std::vector<std::string> changed;
  std::string doing;
  User user;
  {
    std::lock_guard lk(mu_);
    changed = changed_;
    doing = doing_;
    user = user_;
  }
  const std::string name = core::Quote(kEsPlatformUser);
  std::string text =
      fmt::format("Received {}, setup-search stopped", host::interrupt::SignalName(sig));
  if (!doing.empty()) text += " while " + doing;
  text += ".";
  if (user == User::kCreated) {
    // As on the failure path: a user this run created goes; one that
    // existed before may hold the password another platform host uses.
    if (auto r = DeleteElasticsearchUser(); r)
      text += fmt::format(" Removed the Elasticsearch user {} this run had created.", name);
    else
      text += fmt::format(
          " Could not remove the Elasticsearch user {} this run had created ({}): remove it "
          "with '{} userdel {}'.",
          name, r.error().text(), NodePaths().usersTool, kEsPlatformUser);
  } else if (user == User::kCreating) {
    text += fmt::format(
        " The Elasticsearch user {} may have been created: see '{} list' and remove it with "
        "'userdel {}' if no other platform host uses it.",
        name, NodePaths().usersTool, kEsPlatformUser);
  }
  if (changed.empty() && user == User::kUntouched && doing.empty())
    return text + " Nothing was changed.";
  if (!changed.empty()) text += fmt::format(" Left changed: {}.", core::Join(changed, ", "));
  return text + fmt::format(" Run '{}' again to finish.", rerun);
}

host::interrupt::Cleanup ArmSetupInterrupt(SetupChanges& changes, std::string rerun) {
  return host::interrupt::Arm([&changes, rerun = std::move(rerun)](int sig) {
    // A spinner's line ends first, so the message starts a line of its own.
    console::EndSpinners();
    console::Errorf("{}", changes.Interrupted(sig, rerun));
  });
}

}  // namespace search
