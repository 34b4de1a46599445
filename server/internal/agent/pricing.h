// Prices for metering: the pricing table and its hot-reloaded holder.
#pragma once

#include <memory>
#include <string>

namespace pelmora::agent {

class PricingSource;
std::shared_ptr<PricingSource> NewPricingSource(const std::string& path);

}  // namespace pelmora::agent
