// Prices for metering: the pricing table and its hot-reloaded holder.
//
// Rates are amounts of the pricing currency per 1,000,000 tokens (models) or
// per call (tools). Costs are integer nano-units (10^-9 of the currency);
// credits are integer thousandths, rounded up once on a turn's total cost.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/records.h"

namespace pelmora::agent {

// Currency per 1,000,000 tokens.
struct Rate {
  double cache_hit = 0;   // prompt tokens served from the provider's cache
  double cache_miss = 0;  // prompt tokens not served from the cache
  double output = 0;      // output tokens, reasoning included
};

struct ModelRate {
  Rate peak;
  Rate off_peak;
  int64_t context_window = 0;  // 0: the default window (128000)
};

// When the peak rates apply.
struct PeakHours {
  int utc_offset = 0;                     // whole hours east of UTC of the zone peak time is judged in
  std::vector<int> weekdays;              // 1 = Monday ... 7 = Sunday
  std::vector<std::array<int, 2>> hours;  // [from, to) hours of the day
  std::vector<std::string> holidays;      // "YYYY-MM-DD", never peak
};

// The pricing table; also the pricing file's format.
struct Pricing {
  std::string currency;
  double credit_price = 0;  // currency per credit
  double markup = 0;        // <= 0 counts as 1
  std::string default_model;
  std::map<std::string, ModelRate> models;
  std::map<std::string, double> tools;  // price per call; absent or <= 0: not metered
  PeakHours peak;
  int64_t image_tokens = 0;  // tokens per image in estimates

  // Whether the peak rates apply at t.
  bool IsPeak(Time t) const;
  // The rates of the model (else of default_model) for the peak flag.
  Rate rate(const std::string& model, bool peak) const;
  // Nano-units of one model call.
  int64_t ModelCost(const CallUsage& u, bool peak) const;
  // Nano-units of one call of the tool, and whether the tool is priced.
  std::pair<int64_t, bool> ToolCost(const std::string& tool) const;
  // Thousandths of a credit for a cost: the exact ceiling of
  // markup x cost / credit price (as the decimal values written in the table).
  int64_t CreditsMilli(int64_t costNano) const;
  // The context window of the default model (128000 when unset).
  int64_t Window() const;
};

// The built-in table; every call builds a fresh one.
Pricing DefaultPricing();

// Nano-units per token of a rate per million tokens (halves away from zero).
int64_t perToken(double rate);

// Decodes a pricing file's JSON into a table that starts empty (no defaults
// merged in). Member names match without regard to case; wrong types fail.
base::Result<Pricing> DecodePricing(const Json& j);
// The table in the pricing file's format.
Json ToJSON(const Pricing& p);

// The pricing table, read again from its file whenever the file's
// modification time changes. Safe to use from any task.
class PricingSource {
 public:
  // An empty path means the built-in table only.
  explicit PricingSource(std::string path);
  // The current table (reloaded when needed). Never fails.
  Pricing Get();

 private:
  std::string path_;
  std::mutex mu_;
  std::optional<std::filesystem::file_time_type> mod_;
  Pricing cur_;
};

// A source holding the defaults that has already read its file once.
std::shared_ptr<PricingSource> NewPricingSource(const std::string& path);

// The current table of a source; fresh defaults for a null source.
Pricing GetPricing(const std::shared_ptr<PricingSource>& src);

}  // namespace pelmora::agent
