/*
 * Tests the pricing table: per-token conversion, exact credit ceilings, saturation, peak hours,
 * file decoding and re-encoding, and reloads keyed on modification time. Whole turns are metered
 * through a Harness driven by a ScriptedModel, and the tests check the resulting usage and stored
 * records. LogCapture swaps the global log sink so tests can count messages. PricingFile controls
 * the file's modification time so every write counts as a change. MeterRig wires a RecordingStore,
 * the scripted model, echo tools and an optional pricing file into Options; each Add on the model
 * must happen before RunTurn.
 */
#include "agent/pricing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>

#include "agent/context_window.h"
#include "agent/counts.h"
#include "agent/metering.h"
#include "base/log.h"
#include "testing/fake_tool.h"
#include "testing/scripted_model.h"

namespace pelmora::agent {
namespace {

namespace fs = std::filesystem;
using testing::Harness;
using testing::ScriptedModel;

// Parses a fixed RFC 3339 literal; the tests pass only well-formed UTC strings.
Time At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

// An empty model makes pricing fall back to the default model; reasoning is stored but never
// priced apart from output.
CallUsage Use(int64_t hit, int64_t miss, int64_t out, int64_t reasoning = 0, std::string model = "") {
  CallUsage u;
  u.model = std::move(model);
  u.cache_hit = hit;
  u.cache_miss = miss;
  u.output = out;
  u.reasoning = reasoning;
  return u;
}

// A chunk carrying only usage, placed after a step's content so the scripted model reports that
// call's usage.
Chunk UsageChunk(const CallUsage& u) {
  Chunk c;
  c.usage = u;
  return c;
}

// Captures log records while alive.
struct LogCapture {
  // Both are shared so the sink closure holds its own references rather than this object's
  // address.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  LogCapture() {
    auto l = lines;
    auto m = mu;
    // Replaces the process-wide sink, so only one capture can be active; the destructor restores
    // an empty sink.
    base::SetLogSink([l, m](const std::string& line) {
      std::lock_guard g(*m);
      l->push_back(line);
    });
  }
  ~LogCapture() { base::SetLogSink({}); }
  // Counts lines containing part as a substring, so "pricing" matches every pricing message.
  int Count(const std::string& part) {
    std::lock_guard g(*mu);
    int n = 0;
    for (const auto& l : *lines)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
};

// A temporary pricing file whose modification time moves forward on every write.
struct PricingFile {
  fs::path dir;
  fs::path path;
  // Starts an hour before now; each Write moves it ten seconds on.
  fs::file_time_type stamp = fs::file_time_type::clock::now() - std::chrono::hours(1);
  PricingFile() {
    dir = fs::temp_directory_path() /
          ("pricing-test-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(dir);
    path = dir / "pricing.json";
  }
  ~PricingFile() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing in the destructor.
    fs::remove_all(dir, ec);
  }
  // Setting the time explicitly matters: two writes within the clock's granularity could share a
  // time, and Get would then skip the reload.
  void Write(const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    stamp += std::chrono::seconds(10);
    fs::last_write_time(path, stamp);
  }
};

// A store that keeps the usage records it is given (or refuses them).
class RecordingStore : public InMemoryStore {
 public:
  // Keeps the record even when refusing, then reports the refusal as an error.
  Error RecordUsage(const UsageRecord& r) override {
    std::lock_guard g(mu);
    records.push_back(r);
    return refuse ? base::NewError("disk full") : nullptr;
  }
  // Returns a copy taken under the lock, so callers can read it while a turn is still recording.
  std::vector<UsageRecord> Records() {
    std::lock_guard g(mu);
    return records;
  }
  // Set before a turn runs to make every RecordUsage fail.
  bool refuse = false;

 private:
  std::mutex mu;
  std::vector<UsageRecord> records;
};

// A tool that answers with its arguments.
std::shared_ptr<pelmora::testing::FakeTool> EchoTool(const std::string& name) {
  auto t = std::make_shared<pelmora::testing::FakeTool>(name, "echoes");
  t->answer = [](const ToolCall& call) { return base::Result<std::string>(base::Encode(call.args)); };
  return t;
}

// Pricing with model "m1" (peak 1 / 2 / 4, off-peak half of that) and the
// peak hours given; tool "echo" at 0.05 per call.
std::string TableJSON(const std::string& peak, double scale = 1) {
  // std::to_string writes six decimals, so 2 becomes "2.000000". Scale multiplies every model rate
  // but not the 0.05 tool price: with scale 2 the peak output rate is 8, which is 8000 nano-units
  // per token.
  auto r = [&](double v) { return std::to_string(v * scale); };
  return R"({"currency":"CNY","credit_price":0.01,"markup":1,"default_model":"m1",
    "models":{"m1":{"peak":{"cache_hit":)" +
         r(1) + R"(,"cache_miss":)" + r(2) + R"(,"output":)" + r(4) + R"(},"off_peak":{"cache_hit":)" + r(0.5) +
         R"(,"cache_miss":)" + r(1) + R"(,"output":)" + r(2) + R"(}}},"tools":{"echo":0.05},"peak":)" + peak +
         R"(,"estimate_image_tokens":1000})";
}
// All seven days and one [0, 24) range, so every moment is peak.
const char* kAlwaysPeak = R"({"utc_offset":0,"weekdays":[1,2,3,4,5,6,7],"hours":[[0,24]]})";
// An empty hours list matches no hour, so nothing is peak.
const char* kNeverPeak = R"({"utc_offset":0,"weekdays":[1,2,3,4,5,6,7],"hours":[]})";

TEST(Pricing, DefaultTableRatesAndCosts) {
  Pricing p = DefaultPricing();
  EXPECT_EQ(p.currency, "CNY");
  EXPECT_EQ(p.default_model, "deepseek-flash");
  EXPECT_EQ(p.image_tokens, 1000);
  // The default model's context_window is 0, so the fallback window applies.
  EXPECT_EQ(p.Window(), 128000);
  struct Case {
    const char* model;
    bool peak;
    int64_t hit, miss, out;
  } cases[] = {
      {"deepseek-flash", true, 40, 2000, 8000},    {"deepseek-flash", false, 20, 1000, 4000},
      {"deepseek-v4-pro", true, 300, 9000, 27000}, {"deepseek-v4-pro", false, 150, 4500, 13500},
      {"no-such-model", true, 40, 2000, 8000},  // unknown models use the default model's rates
  };
  for (const auto& c : cases) {
    Rate r = p.rate(c.model, c.peak);
    EXPECT_EQ(perToken(r.cache_hit), c.hit) << c.model << c.peak;
    EXPECT_EQ(perToken(r.cache_miss), c.miss) << c.model << c.peak;
    EXPECT_EQ(perToken(r.output), c.out) << c.model << c.peak;
  }
  // The worked example: 10000 cache hits, 2000 misses, 500 output tokens.
  EXPECT_EQ(p.ModelCost(Use(10000, 2000, 500), true), 8'400'000);
  // Off-peak: 10000 x 20 + 2000 x 1000 + 500 x 4000 = 4,200,000.
  EXPECT_EQ(p.ModelCost(Use(10000, 2000, 500), false), 4'200'000);
  // 10 output tokens x 8000 = 80,000; the 10,000 reasoning tokens add nothing.
  EXPECT_EQ(p.ModelCost(Use(0, 0, 10, 10'000, "deepseek-flash"), true), 80'000);  // reasoning is within output
  // Halves round away from zero on the decimal rate, not on its binary neighbour.
  EXPECT_EQ(perToken(2.0005), 2001);
  // 0.4 rounds down to 0.
  EXPECT_EQ(perToken(0.0004), 0);
  EXPECT_EQ(perToken(-0.0005), -1);

  // Zero and negative prices both count as unpriced, like an absent tool.
  p.tools = {{"deploy", 0.05}, {"free", 0}, {"negative", -1}};
  EXPECT_EQ(p.ToolCost("deploy"), std::make_pair(int64_t(50'000'000), true));
  EXPECT_EQ(p.ToolCost("free"), std::make_pair(int64_t(0), false));
  EXPECT_EQ(p.ToolCost("negative"), std::make_pair(int64_t(0), false));
  EXPECT_EQ(p.ToolCost("absent"), std::make_pair(int64_t(0), false));

  // Each call builds its own table.
  Pricing q = DefaultPricing();
  // Clearing this copy must not reach a later DefaultPricing() call.
  q.models.clear();
  EXPECT_EQ(DefaultPricing().models.size(), 2u);
}

// Large case: markup 1.7 has digits 17 and exp -1, so e = -1 + 2 - 6 = -5. Then num = 17 x 9e18 =
// 1.53e20, past int64 but within 128 bits, and dividing by 10^5 gives 1.53e15. The 0.7 / 0.03 case
// divides 210,000,000 by 3 x 10^5, giving exactly 700.
TEST(Pricing, CreditsAreTheExactCeiling) {
  struct Case {
    int64_t cost;
    double markup, price;
    int64_t want;
  } cases[] = {
      {8'400'000, 1, 0.01, 840},
      {4'200'000, 1, 0.01, 420},
      {50'000'000, 1, 0.01, 5000},
      {20, 1, 0.01, 1},  // a single cheap token still costs a thousandth
      {0, 1, 0.01, 0},
      {-3, 1, 0.01, 0},
      {20'070'000, 1, 0.01, 2007},  // a double quotient here is 2007.0000000000002
      {10'000'000, 1.1, 0.01, 1100},
      {10'000'001, 1.1, 0.01, 1101},
      {30'000'000, 0.7, 0.03, 700},
      {10'000, 0, 0.01, 1},  // markup <= 0 counts as 1
      {10'000, -2, 0.01, 1},
      {10'001, 1, 0.01, 2},
      {1'000, 1, 0, 0},  // no credit price: nothing to convert
      {9'000'000'000'000'000'000, 1.7, 0.01, 1'530'000'000'000'000},
  };
  // Each case starts from the defaults and overrides only markup and price.
  for (const auto& c : cases) {
    Pricing p = DefaultPricing();
    p.markup = c.markup;
    p.credit_price = c.price;
    EXPECT_EQ(p.CreditsMilli(c.cost), c.want) << c.cost << " x " << c.markup << " / " << c.price;
  }
}

// Counts near the top of what a report may hold, and dear rates, cost the
// largest amount rather than wrapping round; the turn's sums stay there.
TEST(Pricing, CostsAndTurnSumsSaturate) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  Pricing p = DefaultPricing();
  // A rate of 1e6 per million is 10^9 nano-units per token, so kMaxReportedCount tokens overflow
  // int64.
  p.models["dear"] = ModelRate{Rate{1e6, 1e6, 1e6}, Rate{1e6, 1e6, 1e6}, 0};
  CallUsage u;
  u.model = "dear";
  u.cache_hit = u.cache_miss = u.output = kMaxReportedCount;
  EXPECT_EQ(p.ModelCost(u, true), kMax);
  u.model = "deepseek-flash";  // 2^53 x 8000 nano-units alone passes 2^63
  u.cache_hit = u.cache_miss = 0;
  EXPECT_EQ(p.ModelCost(u, true), kMax);
  EXPECT_GT(p.CreditsMilli(kMax), 0);

  TurnMeter m;
  // Three calls and one tool, each costing kMax, must sum to kMax rather than wrap negative.
  for (int i = 0; i < 3; ++i) m.AddModel("model", u, kMax);
  m.AddTool("shell", kMax);
  auto total = m.Total(p);
  ASSERT_TRUE(total);
  EXPECT_EQ(total->cost_nano, kMax);
  // Three report-sized counts still fit exactly, so this sum must not saturate.
  EXPECT_EQ(total->output_tokens, 3 * kMaxReportedCount);
  EXPECT_GT(total->credits_milli, 0);
  u.output = kMax;  // a caller that passes more than a report may hold still sums without wrapping
  // A whole kMax of output on top of that saturates the token sum at kMax.
  m.AddModel("model", u, 0);
  EXPECT_EQ(m.Total(p)->output_tokens, kMax);
}

TEST(Pricing, PeakHours) {
  Pricing p = DefaultPricing();  // +8, Monday to Friday, [9, 12) and [14, 18)
  struct Case {
    const char* utc;
    bool want;
  } cases[] = {
      {"2026-12-19T02:00:00Z", false},  // Saturday 10:00 in the zone
      {"2026-12-21T04:00:00Z", false},  // Monday 12:00: the end of [9, 12) is exclusive
      {"2026-12-21T03:59:00Z", true},   // Monday 11:59
      {"2026-12-21T01:00:00Z", true},   // Monday 09:00
      {"2026-12-21T00:59:59Z", false},  // Monday 08:59:59
      {"2026-12-21T06:00:00Z", true},   // Monday 14:00
      {"2026-12-21T10:00:00Z", false},  // Monday 18:00
      {"2026-12-20T17:30:00Z", false},  // Sunday UTC is Monday 01:30 in the zone: off the hours
      {"2026-12-20T02:00:00Z", false},  // Sunday 10:00
  };
  for (const auto& c : cases) EXPECT_EQ(p.IsPeak(At(c.utc)), c.want) << c.utc;

  // Sunday is weekday 7, never 0.
  p.peak = PeakHours{0, {7}, {{0, 24}}, {}};
  EXPECT_TRUE(p.IsPeak(At("2026-12-20T10:00:00Z")));
  EXPECT_FALSE(p.IsPeak(At("2026-12-21T10:00:00Z")));
  p.peak.weekdays = {0};
  EXPECT_FALSE(p.IsPeak(At("2026-12-20T10:00:00Z")));

  // A holiday, judged on the zone's calendar date, is never peak.
  p.peak = PeakHours{8, {1, 2, 3, 4, 5, 6, 7}, {{0, 24}}, {"2026-12-21"}};
  EXPECT_FALSE(p.IsPeak(At("2026-12-20T23:00:00Z")));  // Monday 07:00 at +8
  EXPECT_TRUE(p.IsPeak(At("2026-12-20T15:00:00Z")));   // Sunday 23:00 at +8
}

TEST(PricingFile, DecodingAndValidation) {
  struct Case {
    const char* name;
    std::string json;
    const char* log;  // expected error record, or null when the file loads
  } cases[] = {
      {"valid", TableJSON(kAlwaysPeak), nullptr},
      {"names in any case", R"({"Credit_Price":0.02,"DEFAULT_MODEL":"x","Models":{"x":{}}})", nullptr},
      {"fractional offset", TableJSON(R"({"utc_offset":5.5})"), "pricing file invalid, keeping previous"},
      {"string weekday", TableJSON(R"({"weekdays":["1"]})"), "pricing file invalid, keeping previous"},
      {"bad hours", TableJSON(R"({"hours":[[9,12,13]]})"), "pricing file invalid, keeping previous"},
      {"rate as text", R"({"credit_price":0.01,"default_model":"x","models":{"x":{"peak":{"output":"8"}}}})",
       "pricing file invalid, keeping previous"},
      {"not json", "{credit_price: 1", "pricing file invalid, keeping previous"},
      {"default model missing", R"({"credit_price":0.01,"default_model":"x","models":{"y":{}}})",
       "pricing file needs default_model in models and credit_price > 0"},
      {"zero credit price", R"({"credit_price":0,"default_model":"x","models":{"x":{}}})",
       "pricing file needs default_model in models and credit_price > 0"},
  };
  // A fresh file and capture per case. NewPricingSource reads the file once, and the following Get
  // sees the same modification time, so each message appears exactly once.
  for (const auto& c : cases) {
    PricingFile f;
    f.Write(c.json);
    LogCapture logs;
    auto src = NewPricingSource(f.path.string());
    Pricing p = src->Get();
    if (c.log) {
      EXPECT_EQ(logs.Count(c.log), 1) << c.name;
      EXPECT_EQ(logs.Count("pricing loaded"), 0) << c.name;
      EXPECT_EQ(p.default_model, "deepseek-flash") << c.name;  // the defaults stay
    } else {
      EXPECT_EQ(logs.Count("pricing loaded"), 1) << c.name;
      // A loaded table carries the file's default model instead of the built-in one.
      EXPECT_NE(p.default_model, "deepseek-flash") << c.name;
    }
  }

  // Omitted members are zeros, not defaults.
  PricingFile f;
  // No markup, window, peak or tools: each decodes as zero or empty.
  f.Write(R"({"credit_price":0.01,"default_model":"x","models":{"x":{"peak":{"output":1}}}})");
  Pricing p = NewPricingSource(f.path.string())->Get();
  EXPECT_EQ(p.Window(), 128000);
  EXPECT_EQ(p.image_tokens, 0);
  EXPECT_EQ(p.markup, 0);
  // Markup 0 counts as 1: 10,000,000 / (0.01 x 10^6) = 1000 thousandths.
  EXPECT_EQ(p.CreditsMilli(10'000'000), 1000);  // markup 0 counts as 1
  // An empty weekdays list means no day is peak.
  EXPECT_FALSE(p.IsPeak(At("2026-12-21T03:00:00Z")));
  EXPECT_TRUE(p.tools.empty());
  // The second write moves the modification time, so a new source reads the 32000 window.
  f.Write(R"({"credit_price":0.01,"default_model":"x","models":{"x":{"context_window":32000}}})");
  EXPECT_EQ(NewPricingSource(f.path.string())->Get().Window(), 32000);
}

TEST(PricingFile, WrittenTableReadsBack) {
  Pricing p = DefaultPricing();
  p.models["deepseek-flash"].context_window = 64000;
  p.tools["deploy"] = 0.05;
  p.peak.holidays = {"2026-10-01"};
  Json j = ToJSON(p);
  // A zero context_window is left out of the written file.
  EXPECT_FALSE(base::Member(j["models"]["deepseek-v4-pro"], "context_window"));  // left out when 0
  auto back = DecodePricing(base::Parse(base::Encode(j)).value);
  ASSERT_TRUE(back.ok()) << base::Text(back.err);
  // Compares encoded text, so a decode-then-encode round trip must reproduce the file exactly.
  EXPECT_EQ(base::Encode(ToJSON(back.value)), base::Encode(j));
  EXPECT_EQ(back.value.Window(), 64000);
  EXPECT_EQ(back.value.peak.hours, p.peak.hours);
}

// A file read and written back: in the written form it comes back byte for
// byte (empty lists and maps as null, context_window only when set); in a
// looser form short or null hour pairs fill up with zeros, a null tool price
// reads as 0 and a null model as all zero rates.
TEST(PricingFile, ReadAndWrittenBackByteForByte) {
  struct Case {
    const char* name;
    const char* file;
    const char* written;  // null: the file itself
  } cases[] = {
      {"full",
       R"({"currency":"CNY","credit_price":0.01,"markup":1.25,"default_model":"deepseek-flash","models":{)"
       R"("deepseek-flash":{"peak":{"cache_hit":0.04,"cache_miss":2,"output":8},"off_peak":{"cache_hit":0.02,)"
       R"("cache_miss":1,"output":4},"context_window":64000},"deepseek-v4-pro":{"peak":{"cache_hit":0.3,)"
       R"("cache_miss":9,"output":27},"off_peak":{"cache_hit":0.15,"cache_miss":4.5,"output":13.5}}},)"
       R"("tools":{"deploy":0.05,"free":0},"peak":{"utc_offset":8,"weekdays":[1,2,3,4,5],)"
       R"("hours":[[9,12],[14,18],[20,21]],"holidays":["2026-10-01","2026-10-02"]},"estimate_image_tokens":1000})",
       nullptr},
      {"empty",
       R"({"currency":"","credit_price":0,"markup":0,"default_model":"","models":null,"tools":null,)"
       R"("peak":{"utc_offset":0,"weekdays":null,"hours":null,"holidays":null},"estimate_image_tokens":0})",
       nullptr},
      {"loose",
       R"({"currency":"CNY","credit_price":0.01,"markup":1,"default_model":"m1","models":{"m1":{"peak":)"
       R"({"cache_hit":1,"cache_miss":2.5,"output":4},"off_peak":{"cache_hit":0.5},"context_window":32000},)"
       R"("m2":null},"tools":{"echo":0.05,"nul":null},"peak":{"utc_offset":8,"weekdays":[1,2],)"
       R"("hours":[[9,12],[14],null,[]],"holidays":["2026-01-01"]},"estimate_image_tokens":1000})",
       R"({"currency":"CNY","credit_price":0.01,"markup":1,"default_model":"m1","models":{"m1":{"peak":)"
       R"({"cache_hit":1,"cache_miss":2.5,"output":4},"off_peak":{"cache_hit":0.5,"cache_miss":0,"output":0},)"
       R"("context_window":32000},"m2":{"peak":{"cache_hit":0,"cache_miss":0,"output":0},"off_peak":)"
       R"({"cache_hit":0,"cache_miss":0,"output":0}}},"tools":{"echo":0.05,"nul":0},"peak":{"utc_offset":8,)"
       R"("weekdays":[1,2],"hours":[[9,12],[14,0],[0,0],[0,0]],"holidays":["2026-01-01"]},)"
       R"("estimate_image_tokens":1000})"},
  };
  for (const auto& c : cases) {
    auto parsed = base::Parse(c.file);
    ASSERT_FALSE(parsed.err) << c.name;
    auto p = DecodePricing(parsed.value);
    ASSERT_TRUE(p.ok()) << c.name << ": " << base::Text(p.err);
    // The byte comparison depends on both member order in the fields() chains and number
    // formatting.
    EXPECT_EQ(base::Encode(ToJSON(p.value)), c.written ? c.written : c.file) << c.name;
  }
}

TEST(PricingFile, ReloadsWhenTheModificationTimeChanges) {
  PricingFile f;
  // A null source yields fresh defaults.
  EXPECT_EQ(GetPricing(nullptr).default_model, "deepseek-flash");
  LogCapture logs;
  // last_write_time fails on the missing file, so nothing is logged and the defaults stay.
  auto src = NewPricingSource(f.path.string());  // no file yet: defaults, silently
  EXPECT_EQ(src->Get().default_model, "deepseek-flash");
  EXPECT_EQ(logs.Count("pricing"), 0);

  f.Write(TableJSON(kAlwaysPeak));
  EXPECT_EQ(src->Get().default_model, "m1");
  // The same modification time again, so no second read.
  EXPECT_EQ(src->Get().default_model, "m1");
  EXPECT_EQ(logs.Count("pricing loaded"), 1);  // read once per modification time

  // Scale 2 gives a peak output rate of 8, which is 8000 per token.
  f.Write(TableJSON(kAlwaysPeak, 2));
  EXPECT_EQ(perToken(src->Get().rate("m1", true).output), 8000);
  EXPECT_EQ(logs.Count("pricing loaded"), 2);

  // The bad file's time is recorded before parsing, so the second Get neither re-reads it nor logs
  // again.
  f.Write("not json");
  EXPECT_EQ(perToken(src->Get().rate("m1", true).output), 8000);  // the previous table stays
  EXPECT_EQ(perToken(src->Get().rate("m1", true).output), 8000);
  EXPECT_EQ(logs.Count("pricing file invalid, keeping previous"), 1);  // not retried until it changes

  // Stat fails, so the table stays and no new "pricing file" message appears beyond the earlier
  // invalid one.
  fs::remove(f.path);
  EXPECT_EQ(src->Get().default_model, "m1");
  EXPECT_EQ(logs.Count("pricing file"), 1);  // a missing file is not reported

  // A write after the removal carries a new time and is read again; scale 3 gives 12000.
  f.Write(TableJSON(kAlwaysPeak, 3));
  EXPECT_EQ(perToken(src->Get().rate("m1", true).output), 12000);
}

// Metering through whole turns.

struct MeterRig {
  PricingFile file;
  // One store serves as both the usage store and the blob store.
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  std::unique_ptr<Harness> h;
  // Without a file, o.pricing stays unset and metering falls back to the built-in table.
  explicit MeterRig(const std::string& table, bool withFile = true) {
    Options o;
    o.store = store;
    o.blobs = store;
    o.model = model;
    o.tools["echo"] = EchoTool("echo");
    o.tools["plain"] = EchoTool("plain");
    if (withFile) {
      // Written before the source is made, so its first read loads this table.
      file.Write(table);
      o.pricing = NewPricingSource(file.path.string());
    }
    h = std::make_unique<Harness>(std::move(o));
  }
};

TEST(Metering, TurnUsageAndCreditsFromThePricingFile) {
  for (bool peak : {true, false}) {
    MeterRig rig(TableJSON(peak ? kAlwaysPeak : kNeverPeak));
    // Step one calls the priced echo tool. Step two calls the unpriced plain tool under model
    // "other", which is not in the table, so m1's rates apply. Step three names no model.
    rig.model->Add({{testing::CallChunk("c1", "echo", Json{{"x", 1}}), UsageChunk(Use(10000, 2000, 500, 100, "m1"))}});
    rig.model->Add({{testing::CallChunk("c2", "plain", Json::object()), UsageChunk(Use(0, 100, 10, 0, "other"))}});
    rig.model->Add({{testing::TextChunk("done"), UsageChunk(Use(12000, 300, 50))}});
    auto log = rig.h->RunTurn("hello");
    Turn t = testing::FinalTurn(log);
    ASSERT_EQ(ToWire(t.status), "completed");
    ASSERT_TRUE(t.usage);
    const Usage& u = *t.usage;
    EXPECT_EQ(u.model, "m1");  // the last step's model (the default model when it names none)
    // Input sums hits and misses over the three steps; the misses alone are 2000 + 100 + 300 =
    // 2400.
    EXPECT_EQ(u.input_tokens, 10000 + 2000 + 100 + 12000 + 300);
    EXPECT_EQ(u.cached_tokens, 22000);
    EXPECT_EQ(u.output_tokens, 560);
    EXPECT_EQ(u.reasoning_tokens, 100);
    EXPECT_EQ(u.model_calls, 3);
    EXPECT_EQ(u.tool_calls, (std::map<std::string, int64_t>{{"echo", 1}}));  // "plain" has no price
    EXPECT_FALSE(u.estimated);
    // Peak per token: 1000 / 2000 / 4000 nano-units; off-peak half of it.
    int64_t model = 22000 * 1000 + 2400 * 2000 + 560 * 4000;
    if (!peak) model /= 2;
    EXPECT_EQ(u.cost_nano, model + 50'000'000);
    // At price 0.01 and markup 1, one thousandth of a credit is 10,000 nano-units, hence the
    // round-up by 9,999.
    EXPECT_EQ(u.credits_milli, (model + 50'000'000 + 9'999) / 10'000);
    EXPECT_DOUBLE_EQ(u.credits, static_cast<double>(u.credits_milli) / 1000);
    // The turn's usage JSON leaves out the nano-unit cost.
    EXPECT_EQ(base::Encode(ToJSON(u)).find("cost_nano"), std::string::npos);

    auto recs = rig.store->Records();
    ASSERT_EQ(recs.size(), 4u);
    std::vector<std::string> kinds;
    for (const auto& r : recs) {
      kinds.push_back(r.kind + ":" + r.name);
      EXPECT_EQ(r.turn_id, t.id);
      EXPECT_EQ(r.thread_id, t.thread_id);
      EXPECT_EQ(r.user_id, kLocalUserID);
      EXPECT_EQ(r.count, 1);
      EXPECT_EQ(r.peak, peak);
    }
    // Records follow the order of calls; the unpriced plain tool gets none.
    EXPECT_EQ(kinds, (std::vector<std::string>{"model:m1", "tool:echo", "model:other", "model:m1"}));
    // Off-peak is half of the peak 16,000,000.
    EXPECT_EQ(recs[0].cost_nano, peak ? 10000 * 1000 + 2000 * 2000 + 500 * 4000 : 8'000'000);
    EXPECT_EQ(recs[3].usage.model, "m1");  // the default model is filled in
  }
}

TEST(Metering, ChangedPricingFileIsUsedWithoutARestart) {
  MeterRig rig(TableJSON(kAlwaysPeak));
  std::string thread;
  rig.model->Add({{testing::TextChunk("a"), UsageChunk(Use(0, 1000, 0))}});
  // thread is shared by both RunTurn calls.
  auto first = testing::FinalTurn(rig.h->RunTurn("one", "", &thread));
  rig.file.Write(TableJSON(kAlwaysPeak, 3));
  rig.model->Add({{testing::TextChunk("b"), UsageChunk(Use(0, 1000, 0))}});
  auto second = testing::FinalTurn(rig.h->RunTurn("two", "", &thread));
  ASSERT_TRUE(first.usage && second.usage);
  // 1000 misses x 2000 = 2,000,000; after the rewrite at scale 3, 6000 per miss gives 6,000,000,
  // which is 600 thousandths, or 0.6 credits.
  EXPECT_EQ(first.usage->cost_nano, 2'000'000);
  EXPECT_EQ(second.usage->cost_nano, 6'000'000);
  EXPECT_DOUBLE_EQ(second.usage->credits, 0.6);
}

TEST(Metering, EstimatedAndUnmeteredSteps) {
  MeterRig rig("", false);  // no pricing source: the built-in table
  // A step with only a tool call and no usage is not metered; the text step is estimated.
  rig.model->AddCall("c1", "plain", Json::object());
  rig.model->Add({{testing::ReasoningChunk("thinking hard"), testing::TextChunk("final answer")}});
  auto log = rig.h->RunTurn("hi");
  Turn t = testing::FinalTurn(log);
  ASSERT_TRUE(t.usage);
  EXPECT_EQ(t.usage->model_calls, 1);
  EXPECT_TRUE(t.usage->estimated);
  EXPECT_EQ(t.usage->model, "deepseek-flash");
  EXPECT_TRUE(t.usage->tool_calls.empty());
  EXPECT_EQ(t.usage->reasoning_tokens, EstimateTokens("thinking hard"));
  EXPECT_EQ(t.usage->output_tokens, EstimateTokens("final answer") + EstimateTokens("thinking hard"));
  auto reqs = rig.model->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The input estimate is taken on the second request and spec, with the default 1000 tokens per
  // image.
  EXPECT_EQ(t.usage->input_tokens, estimateInput(reqs[1], rig.model->SpecsSeen()[1], 1000));
  EXPECT_GE(t.usage->credits_milli, 1);
  ASSERT_EQ(rig.store->Records().size(), 1u);
  EXPECT_TRUE(rig.store->Records()[0].usage.estimated);

  // A turn whose only call failed before any output has no usage at all.
  MeterRig failed("", false);
  // The only model call fails before producing any chunk.
  failed.model->Add({{}, base::WrapText(ErrModel, "model error: status 500"), nullptr});
  Turn f = testing::FinalTurn(failed.h->RunTurn("hi"));
  EXPECT_EQ(ToWire(f.status), "failed");
  EXPECT_FALSE(f.usage);
  EXPECT_TRUE(failed.store->Records().empty());
}

TEST(Metering, HostedSearchCountsAtNoCost) {
  MeterRig rig("", false);
  Chunk start, end;
  start.server = ServerCall{"s1", "search", "weather", "", "", false, false, {}};
  end.server = ServerCall{"s1", "search", "weather", "", "", true, false, {}};
  rig.model->Add({{start, end, testing::TextChunk("sunny")}});
  Turn t = testing::FinalTurn(rig.h->RunTurn("weather?"));
  ASSERT_TRUE(t.usage);
  EXPECT_EQ(t.usage->tool_calls, (std::map<std::string, int64_t>{{"web_search", 1}}));
  auto recs = rig.store->Records();
  // Two records: the hosted search as a tool, then the estimated model call.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].kind, "tool");
  EXPECT_EQ(recs[0].name, "web_search");
  EXPECT_EQ(recs[0].cost_nano, 0);
}

TEST(Metering, StoreRefusingRecordsIsLoggedOnly) {
  MeterRig rig("", false);
  // Refusal only logs; the turn's status and usage stay unaffected.
  rig.store->refuse = true;
  rig.model->Add({{testing::TextChunk("ok"), UsageChunk(Use(0, 10, 1))}});
  LogCapture logs;
  Turn t = testing::FinalTurn(rig.h->RunTurn("hi"));
  EXPECT_EQ(ToWire(t.status), "completed");
  ASSERT_TRUE(t.usage);
  EXPECT_EQ(t.usage->model_calls, 1);
  // Only one record is written, so exactly one "agent usage" error appears.
  EXPECT_EQ(logs.Count("agent usage"), 1);
}

}  // namespace
}  // namespace pelmora::agent
