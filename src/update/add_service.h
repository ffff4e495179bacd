// add-service: install one optional service, named or picked from a menu.
#pragma once

#include "command/command.h"

namespace update {

class AddServiceCommand : public command::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
  // The menu of visible optional services; nullptr when the operator cancels.
  core::Result<catalog::ServicePtr> selectService();
};

}  // namespace update
