// The parsed catalogue and the one manager of the process built from it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/service.h"
#include "core/error.h"

namespace catalog {

using ServicePtr = std::shared_ptr<Service>;
using ServiceList = std::vector<ServicePtr>;

class ServiceSource {
 public:
  virtual ~ServiceSource() = default;
  virtual const ServiceList& GetCommonServices() const = 0;
  virtual const ServiceList& GetOptionalServices() const = 0;
  virtual const ServiceList& GetOXAServices() const = 0;
};

class ConfigService : public ServiceSource {
 public:
  ServiceList OxaBaseService;
  ServiceList OxaOptionalService;
  ServiceList CommonService;

  const ServiceList& GetCommonServices() const override { return CommonService; }
  const ServiceList& GetOptionalServices() const override { return OxaOptionalService; }
  const ServiceList& GetOXAServices() const override { return OxaBaseService; }
};

core::Result<std::shared_ptr<ConfigService>> NewConfigService(std::string_view text);

// The manager every command works through. Its lists share their records
// with the ConfigService: a flag set through one is seen through the other.
struct OxaManager {
  ServiceList OxaBaseServices;   // sorted by Order
  ServiceList OptionalServices;  // sorted by Order
  ServiceList CommonServices;    // catalogue order
  std::shared_ptr<ServiceSource> configService;

  ServiceList GetVisibleOptionalServices() const;
};

core::Result<std::unique_ptr<OxaManager>> NewOxaManager(std::string_view text);

// The manager's copy of the build's version; "dev" until main sets it.
extern std::string Version;

}  // namespace catalog
