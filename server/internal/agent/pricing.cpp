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
#include "agent/fields.h"
#include "base/log.h"

namespace pelmora::agent {

namespace {

using u128 = unsigned __int128;

// The window Window() reports when the default model is missing from the table or its
// context_window is below 1.
constexpr int64_t kDefaultWindow = 128000;

// A finite double as the shortest decimal that reads back as it: digits x 10^exp.
// This is the number as it was written in the table (for example 0.01, 1.1).
struct Decimal {
  // Sign kept apart so that digits is always a magnitude.
  bool neg = false;
  // Every significant digit as one integer with the point dropped; a shortest round-trip double
  // has at most 17 digits, so it fits easily.
  u128 digits = 0;
  // Power of ten applied to digits: 0.01 gives digits 1, exp -2; 1.1 gives digits 11, exp -1.
  int exp = 0;
};

// Reads the shortest text std::to_chars writes for x; infinity, NaN or a to_chars failure return
// false and leave out untouched.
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
  // Walks the mantissa up to the exponent marker, counting the digits after the point.
  for (; i < s.size() && s[i] != 'e'; ++i) {
    if (s[i] == '.') {
      inFrac = true;
      continue;
    }
    d.digits = d.digits * 10 + static_cast<unsigned>(s[i] - '0');
    if (inFrac) ++frac;
  }
  int e = 0;
  // atoi accepts the signed exponent to_chars writes, such as "-05" or "+22".
  if (i < s.size() && s[i] == 'e') e = std::atoi(std::string(s.substr(i + 1)).c_str());
  // Each fractional digit divides by ten: "2.0005" gives digits 20005, frac 4, exp -4.
  d.exp = e - frac;
  *out = d;
  return true;
}

// Stores a x b only when the product fits in 128 bits; on overflow returns false and leaves out
// unchanged.
bool mulOK(u128 a, u128 b, u128* out) {
  if (a != 0 && b > std::numeric_limits<u128>::max() / a) return false;
  *out = a * b;
  return true;
}

// 10^n by checked multiplication; n <= 0 gives 1, and n >= 39 fails because 10^39 exceeds 128
// bits.
bool pow10(int n, u128* out) {
  u128 v = 1;
  for (int i = 0; i < n; ++i)
    if (!mulOK(v, 10, &v)) return false;
  *out = v;
  return true;
}

// Largest magnitude that can be returned as an int64_t.
constexpr u128 kInt64Max = static_cast<u128>(std::numeric_limits<int64_t>::max());

// x x 10^scale rounded to the nearest integer, halves away from zero, computed
// on the decimal value of x so that 2.0005 x 1000 gives 2001, not 2000.
int64_t roundScaled(double x, int scale) {
  Decimal d;
  if (toDecimal(x, &d)) {
    // Power of ten left after scaling: perToken(2.0005) has exp -4 and scale 3, so e is -1.
    int e = d.exp + scale;
    u128 mag = 0;
    bool ok = true;
    // A non-negative e is an exact multiply; overflow drops to the double path below.
    if (e >= 0) {
      u128 p;
      ok = pow10(e, &p) && mulOK(d.digits, p, &mag);
    } else if (-e > 38) {
      mag = 0;
    } else {
      // Divides and rounds up when twice the remainder reaches the divisor: 20005 / 10 is 2000
      // remainder 5, and 5 x 2 >= 10 gives 2001. Rounding works on the magnitude and the sign
      // comes after, so -0.0005 x 1000 gives -1.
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
  // Used for non-finite x, exponents past 10^38 or magnitudes above int64 max: a plain double
  // product rounded by llround.
  return std::llround(x * std::pow(10.0, scale));
}

}  // namespace

// The pricing file's members, in the order the file is written.

template <class V, Rec<Rate> R>
void fields(V& v, R& r) {
  // The encoded table lists members in the order these chains name them, so reordering a call
  // changes the written file's bytes.
  v.req("cache_hit", r.cache_hit).req("cache_miss", r.cache_miss).req("output", r.output);
}

template <class V, Rec<ModelRate> R>
void fields(V& v, R& m) {
  // The written table leaves context_window out when it is 0.
  v.req("peak", m.peak).req("off_peak", m.off_peak).opt("context_window", m.context_window);
}

template <class V, Rec<PeakHours> R>
void fields(V& v, R& h) {
  v.req("utc_offset", h.utc_offset).nullable("weekdays", h.weekdays).nullable("hours", h.hours);
  v.nullable("holidays", h.holidays);
}

template <class V, Rec<Pricing> R>
void fields(V& v, R& p) {
  v.req("currency", p.currency).req("credit_price", p.credit_price).req("markup", p.markup);
  v.req("default_model", p.default_model).nullable("models", p.models).nullable("tools", p.tools);
  // The file member estimate_image_tokens holds the image_tokens field.
  v.req("peak", p.peak).req("estimate_image_tokens", p.image_tokens);
}

// Each ModelRate lists the peak Rate, then the off-peak Rate, then the window; each Rate lists
// cache_hit, cache_miss, output. Peak time is Monday to Friday, [9, 12) and [14, 18), at UTC+8.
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

// Currency per million tokens times 10^9 nano-units over 10^6 tokens is rate x 10^3: a rate of 2
// gives 2000 and 0.04 gives 40.
int64_t perToken(double rate) { return roundScaled(rate, 3); }

// Shifts t by utc_offset whole hours and takes the local calendar day. A holiday string equal to
// that day's "YYYY-MM-DD" ends the check before weekday and hour. With no weekdays or no hours,
// nothing is peak.
bool Pricing::IsPeak(Time t) const {
  using namespace std::chrono;
  auto local = t + hours(peak.utc_offset);
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd{day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  for (const auto& h : peak.holidays)
    if (h == buf) return false;
  // ISO encoding numbers Monday 1 through Sunday 7, so a listed 0 never matches and negatives are
  // skipped before the unsigned cast.
  unsigned wd = date::weekday{day}.iso_encoding();
  bool dayOK = false;
  for (int w : peak.weekdays)
    if (w >= 0 && static_cast<unsigned>(w) == wd) dayOK = true;
  if (!dayOK) return false;
  // Hour of the local day, 0 to 23; a pair [0, 24] covers the whole day.
  auto hour = date::floor<hours>(local - day).count();
  for (const auto& h : peak.hours)
    if (h[0] <= hour && hour < h[1]) return true;
  return false;
}

Rate Pricing::rate(const std::string& model, bool peak) const {
  auto it = models.find(model);
  if (it == models.end()) it = models.find(default_model);
  // With neither the model nor default_model in the table, every rate is 0.
  if (it == models.end()) return Rate{};
  return peak ? it->second.peak : it->second.off_peak;
}

// Saturating multiply and add make huge counts cost int64 max rather than wrap. Default peak
// example: 10000 x 40 + 2000 x 2000 + 500 x 8000 = 8,400,000.
int64_t Pricing::ModelCost(const CallUsage& u, bool peak) const {
  Rate r = rate(u.model.empty() ? default_model : u.model, peak);
  return SatAdd(SatAdd(SatMul(u.cache_hit, perToken(r.cache_hit)), SatMul(u.cache_miss, perToken(r.cache_miss))),
                SatMul(u.output, perToken(r.output)));
}

std::pair<int64_t, bool> Pricing::ToolCost(const std::string& tool) const {
  auto it = tools.find(tool);
  // !(x > 0) also rejects NaN; a zero, negative or absent price means unpriced.
  if (it == tools.end() || !(it->second > 0)) return {0, false};
  // Nano-units per call: 0.05 becomes 50,000,000.
  return {roundScaled(it->second, 9), true};
}

int64_t Pricing::CreditsMilli(int64_t cost) const {
  // The negated test sends a NaN price to 0 as well, and a NaN markup counts as 1 on the next
  // line.
  if (cost < 1 || !(credit_price > 0)) return 0;
  double m = markup > 0 ? markup : 1;
  // milli = ceil(m x cost x 1000 / (price x 10^9)) = ceil(m x cost / (price x 10^6)),
  // evaluated exactly on the decimal values of m and price: a double quotient
  // such as 2006.9999999999998 or 2007.0000000000002 must not move the ceiling.
  Decimal md, pd;
  if (toDecimal(m, &md) && toDecimal(credit_price, &pd) && pd.digits != 0) {
    // Combined power of ten. For cost 20,070,000, markup 1 and price 0.01, e = 0 + 2 - 6 = -4, so
    // num = 20,070,000 and den = 10^4, giving exactly 2007.
    int e = md.exp - pd.exp - 6;
    u128 num, den = pd.digits, p;
    bool ok = mulOK(md.digits, static_cast<u128>(cost), &num);
    if (ok && e >= 0) ok = pow10(e, &p) && mulOK(num, p, &num);
    if (ok && e < 0) ok = pow10(-e, &p) && mulOK(den, p, &den);
    if (ok) {
      // Ceiling: integer quotient plus one whenever a remainder is left.
      u128 q = num / den + (num % den != 0 ? 1 : 0);
      return q > kInt64Max ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(q);
    }
  }
  // Reached only when a decimal step overflows 128 bits. The 9.2e18 clamp stops the
  // double-to-int64 cast from going out of range.
  double v = std::ceil(m * static_cast<double>(cost) / (credit_price * 1e9) * 1000);
  return v >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
}

int64_t Pricing::Window() const {
  auto it = models.find(default_model);
  if (it == models.end() || it->second.context_window < 1) return kDefaultWindow;
  return it->second.context_window;
}

base::Result<Pricing> DecodePricing(const Json& j) {
  // Starts from a value-initialized table, not DefaultPricing(), so members the file omits stay
  // zero.
  Pricing p;
  if (Error err = base::JsonReader::decode(j, p)) return err;
  return p;
}

Json ToJSON(const Pricing& p) { return JsonWriter::encode(p); }

// The defaults stand until a valid file replaces them, so Get always has a table.
PricingSource::PricingSource(std::string path) : path_(std::move(path)), cur_(DefaultPricing()) {}

// Everything runs under mu_ and returns a copy. If stat fails (no file), cur_ comes back with no
// log and mod_ untouched, so a file that appears later is read.
Pricing PricingSource::Get() {
  std::lock_guard g(mu_);
  if (path_.empty()) return cur_;
  std::error_code ec;
  auto mt = std::filesystem::last_write_time(path_, ec);
  if (ec) return cur_;
  if (mod_ && *mod_ == mt) return cur_;
  // Recording the time before reading means a directory, unreadable or invalid file is skipped
  // until it is modified again.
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
  // Checked after decoding: default_model must be a key of models and credit_price positive;
  // otherwise the previous table stays.
  if (!table.value.models.count(table.value.default_model) || !(table.value.credit_price > 0)) {
    base::LogError("pricing file needs default_model in models and credit_price > 0", {{"path", path_}});
    return cur_;
  }
  cur_ = std::move(table.value);
  base::LogInfo("pricing loaded", {{"path", path_}});
  return cur_;
}

// The first Get happens here, so a bad file is logged when the source is created.
std::shared_ptr<PricingSource> NewPricingSource(const std::string& path) {
  auto src = std::make_shared<PricingSource>(path);
  src->Get();
  return src;
}

Pricing GetPricing(const std::shared_ptr<PricingSource>& src) { return src ? src->Get() : DefaultPricing(); }

}  // namespace pelmora::agent
