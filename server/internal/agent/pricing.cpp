// The pricing table, its file format, costs and credits.
#include "agent/pricing.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <date/date.h>

#include "agent/counts.h"
#include "base/log.h"

namespace pelmora::agent {

namespace {

using u128 = unsigned __int128;

constexpr int64_t kDefaultWindow = 128000;

// A finite double as the shortest decimal that reads back as it: digits x 10^exp.
// This is the number as it was written in the table (for example 0.01, 1.1).
struct Decimal {
  bool neg = false;
  u128 digits = 0;
  int exp = 0;
};

bool toDecimal(double x, Decimal* out) {
  if (!std::isfinite(x)) return false;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x);
  if (res.ec != std::errc()) return false;
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  Decimal d;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') d.neg = true, ++i;
  int frac = 0;
  bool inFrac = false;
  for (; i < s.size() && s[i] != 'e'; ++i) {
    if (s[i] == '.') {
      inFrac = true;
      continue;
    }
    d.digits = d.digits * 10 + static_cast<unsigned>(s[i] - '0');
    if (inFrac) ++frac;
  }
  int e = 0;
  if (i < s.size() && s[i] == 'e') e = std::atoi(std::string(s.substr(i + 1)).c_str());
  d.exp = e - frac;
  *out = d;
  return true;
}

bool mulOK(u128 a, u128 b, u128* out) {
  if (a != 0 && b > std::numeric_limits<u128>::max() / a) return false;
  *out = a * b;
  return true;
}

bool pow10(int n, u128* out) {
  u128 v = 1;
  for (int i = 0; i < n; ++i)
    if (!mulOK(v, 10, &v)) return false;
  *out = v;
  return true;
}

constexpr u128 kInt64Max = static_cast<u128>(std::numeric_limits<int64_t>::max());

// x x 10^scale rounded to the nearest integer, halves away from zero, computed
// on the decimal value of x so that 2.0005 x 1000 gives 2001, not 2000.
int64_t roundScaled(double x, int scale) {
  Decimal d;
  if (toDecimal(x, &d)) {
    int e = d.exp + scale;
    u128 mag = 0;
    bool ok = true;
    if (e >= 0) {
      u128 p;
      ok = pow10(e, &p) && mulOK(d.digits, p, &mag);
    } else if (-e > 38) {
      mag = 0;
    } else {
      u128 p;
      ok = pow10(-e, &p);
      if (ok) {
        mag = d.digits / p;
        if ((d.digits % p) * 2 >= p) ++mag;
      }
    }
    if (ok && mag <= kInt64Max) {
      auto v = static_cast<int64_t>(mag);
      return d.neg ? -v : v;
    }
  }
  return std::llround(x * std::pow(10.0, scale));
}

Error decodeRate(const Json& j, Rate& out) {
  base::JsonReader r(j);
  r.Float("cache_hit", out.cache_hit).Float("cache_miss", out.cache_miss).Float("output", out.output);
  return r.err();
}

Error decodeModelRate(const Json& j, ModelRate& out) {
  base::JsonReader r(j);
  if (r.err()) return r.err();
  Json peak, off;
  r.Raw("peak", peak).Raw("off_peak", off).Int("context_window", out.context_window);
  if (r.err()) return r.err();
  if (auto err = decodeRate(peak, out.peak)) return base::Wrap(err, "peak");
  if (auto err = decodeRate(off, out.off_peak)) return base::Wrap(err, "off_peak");
  return nullptr;
}

Error intList(const Json& j, std::vector<int>& out, const char* what) {
  if (j.is_null()) return nullptr;
  if (!j.is_array()) return base::NewError(std::string("json: member ") + what + " must be a list of integers");
  std::vector<int> v;
  for (const auto& e : j) {
    int64_t n;
    if (!base::AsInt64(e, &n) || n < INT32_MIN || n > INT32_MAX)
      return base::NewError(std::string("json: member ") + what + " must be a list of integers");
    v.push_back(static_cast<int>(n));
  }
  out = std::move(v);
  return nullptr;
}

Error decodePeak(const Json& j, PeakHours& out) {
  base::JsonReader r(j);
  Json weekdays, hours;
  r.Int("utc_offset", out.utc_offset).Raw("weekdays", weekdays).Raw("hours", hours).StrList("holidays", out.holidays);
  if (r.err()) return r.err();
  if (auto err = intList(weekdays, out.weekdays, "weekdays")) return err;
  if (hours.is_null()) return nullptr;
  if (!hours.is_array()) return base::NewError("json: member hours must be a list of [from, to] pairs");
  out.hours.clear();
  for (const auto& h : hours) {
    std::vector<int> pair;
    if (auto err = intList(h, pair, "hours")) return err;
    if (!h.is_null() && pair.size() > 2) return base::NewError("json: member hours must be a list of [from, to] pairs");
    std::array<int, 2> a{0, 0};
    for (size_t i = 0; i < pair.size(); ++i) a[i] = pair[i];
    out.hours.push_back(a);
  }
  return nullptr;
}

Json rateJSON(const Rate& r) {
  Json j = Json::object();
  j["cache_hit"] = r.cache_hit;
  j["cache_miss"] = r.cache_miss;
  j["output"] = r.output;
  return j;
}

}  // namespace

Pricing DefaultPricing() {
  Pricing p;
  p.currency = "CNY";
  p.credit_price = 0.01;
  p.markup = 1;
  p.default_model = "deepseek-flash";
  p.models["deepseek-flash"] = ModelRate{Rate{0.04, 2, 8}, Rate{0.02, 1, 4}, 0};
  p.models["deepseek-v4-pro"] = ModelRate{Rate{0.3, 9, 27}, Rate{0.15, 4.5, 13.5}, 0};
  p.peak.utc_offset = 8;
  p.peak.weekdays = {1, 2, 3, 4, 5};
  p.peak.hours = {{9, 12}, {14, 18}};
  p.image_tokens = 1000;
  return p;
}

int64_t perToken(double rate) { return roundScaled(rate, 3); }

bool Pricing::IsPeak(Time t) const {
  using namespace std::chrono;
  auto local = t + hours(peak.utc_offset);
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd{day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  for (const auto& h : peak.holidays)
    if (h == buf) return false;
  unsigned wd = date::weekday{day}.iso_encoding();
  bool dayOK = false;
  for (int w : peak.weekdays)
    if (w >= 0 && static_cast<unsigned>(w) == wd) dayOK = true;
  if (!dayOK) return false;
  auto hour = date::floor<hours>(local - day).count();
  for (const auto& h : peak.hours)
    if (h[0] <= hour && hour < h[1]) return true;
  return false;
}

Rate Pricing::rate(const std::string& model, bool peak) const {
  auto it = models.find(model);
  if (it == models.end()) it = models.find(default_model);
  if (it == models.end()) return Rate{};
  return peak ? it->second.peak : it->second.off_peak;
}

int64_t Pricing::ModelCost(const CallUsage& u, bool peak) const {
  Rate r = rate(u.model.empty() ? default_model : u.model, peak);
  return SatAdd(SatAdd(SatMul(u.cache_hit, perToken(r.cache_hit)), SatMul(u.cache_miss, perToken(r.cache_miss))),
                SatMul(u.output, perToken(r.output)));
}

std::pair<int64_t, bool> Pricing::ToolCost(const std::string& tool) const {
  auto it = tools.find(tool);
  if (it == tools.end() || !(it->second > 0)) return {0, false};
  return {roundScaled(it->second, 9), true};
}

int64_t Pricing::CreditsMilli(int64_t cost) const {
  if (cost < 1 || !(credit_price > 0)) return 0;
  double m = markup > 0 ? markup : 1;
  // milli = ceil(m x cost x 1000 / (price x 10^9)) = ceil(m x cost / (price x 10^6)),
  // evaluated exactly on the decimal values of m and price: a double quotient
  // such as 2006.9999999999998 or 2007.0000000000002 must not move the ceiling.
  Decimal md, pd;
  if (toDecimal(m, &md) && toDecimal(credit_price, &pd) && pd.digits != 0) {
    int e = md.exp - pd.exp - 6;
    u128 num, den = pd.digits, p;
    bool ok = mulOK(md.digits, static_cast<u128>(cost), &num);
    if (ok && e >= 0) ok = pow10(e, &p) && mulOK(num, p, &num);
    if (ok && e < 0) ok = pow10(-e, &p) && mulOK(den, p, &den);
    if (ok) {
      u128 q = num / den + (num % den != 0 ? 1 : 0);
      return q > kInt64Max ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(q);
    }
  }
  double v = std::ceil(m * static_cast<double>(cost) / (credit_price * 1e9) * 1000);
  return v >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
}

int64_t Pricing::Window() const {
  auto it = models.find(default_model);
  if (it == models.end() || it->second.context_window < 1) return kDefaultWindow;
  return it->second.context_window;
}

base::Result<Pricing> DecodePricing(const Json& j) {
  Pricing p;
  base::JsonReader r(j);
  Json models, tools, peak;
  r.Str("currency", p.currency)
      .Float("credit_price", p.credit_price)
      .Float("markup", p.markup)
      .Str("default_model", p.default_model)
      .Raw("models", models)
      .Raw("tools", tools)
      .Raw("peak", peak)
      .Int("estimate_image_tokens", p.image_tokens);
  if (r.err()) return r.err();
  if (!models.is_null()) {
    if (!models.is_object()) return base::NewError("json: member models must be an object");
    for (auto it = models.begin(); it != models.end(); ++it) {
      ModelRate mr;
      if (auto err = decodeModelRate(it.value(), mr)) return base::Wrap(err, "models." + it.key());
      p.models[it.key()] = mr;
    }
  }
  if (!tools.is_null()) {
    if (!tools.is_object()) return base::NewError("json: member tools must be an object");
    for (auto it = tools.begin(); it != tools.end(); ++it) {
      if (it.value().is_null()) {
        p.tools[it.key()] = 0;
        continue;
      }
      if (!it.value().is_number()) return base::NewError("json: tools." + it.key() + " must be a number");
      p.tools[it.key()] = it.value().get<double>();
    }
  }
  if (auto err = decodePeak(peak, p.peak)) return base::Wrap(err, "peak");
  return p;
}

Json ToJSON(const Pricing& p) {
  Json j = Json::object();
  j["currency"] = p.currency;
  j["credit_price"] = p.credit_price;
  j["markup"] = p.markup;
  j["default_model"] = p.default_model;
  Json models = Json::object();
  for (const auto& [name, mr] : p.models) {
    Json m = Json::object();
    m["peak"] = rateJSON(mr.peak);
    m["off_peak"] = rateJSON(mr.off_peak);
    if (mr.context_window != 0) m["context_window"] = mr.context_window;
    models[name] = std::move(m);
  }
  j["models"] = p.models.empty() ? Json() : models;
  Json tools = Json::object();
  for (const auto& [name, price] : p.tools) tools[name] = price;
  j["tools"] = p.tools.empty() ? Json() : tools;
  Json peak = Json::object();
  peak["utc_offset"] = p.peak.utc_offset;
  peak["weekdays"] = p.peak.weekdays.empty() ? Json() : Json(p.peak.weekdays);
  Json hours = Json::array();
  for (const auto& h : p.peak.hours) hours.push_back(Json::array({h[0], h[1]}));
  peak["hours"] = p.peak.hours.empty() ? Json() : hours;
  peak["holidays"] = p.peak.holidays.empty() ? Json() : Json(p.peak.holidays);
  j["peak"] = std::move(peak);
  j["estimate_image_tokens"] = p.image_tokens;
  return j;
}

PricingSource::PricingSource(std::string path) : path_(std::move(path)), cur_(DefaultPricing()) {}

Pricing PricingSource::Get() {
  std::lock_guard g(mu_);
  if (path_.empty()) return cur_;
  std::error_code ec;
  auto mt = std::filesystem::last_write_time(path_, ec);
  if (ec) return cur_;
  if (mod_ && *mod_ == mt) return cur_;
  mod_ = mt;  // a file that fails to load is not read again until it changes
  if (std::filesystem::is_directory(path_, ec)) return cur_;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return cur_;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return cur_;
  auto parsed = base::Parse(ss.str());
  Error err = parsed.err;
  base::Result<Pricing> table;
  if (!err) {
    table = DecodePricing(parsed.value);
    err = table.err;
  }
  if (err) {
    base::LogError("pricing file invalid, keeping previous", {{"path", path_}, {"err", base::Text(err)}});
    return cur_;
  }
  if (!table.value.models.count(table.value.default_model) || !(table.value.credit_price > 0)) {
    base::LogError("pricing file needs default_model in models and credit_price > 0", {{"path", path_}});
    return cur_;
  }
  cur_ = std::move(table.value);
  base::LogInfo("pricing loaded", {{"path", path_}});
  return cur_;
}

std::shared_ptr<PricingSource> NewPricingSource(const std::string& path) {
  auto src = std::make_shared<PricingSource>(path);
  src->Get();
  return src;
}

Pricing GetPricing(const std::shared_ptr<PricingSource>& src) { return src ? src->Get() : DefaultPricing(); }

}  // namespace pelmora::agent
