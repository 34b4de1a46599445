// One tool fake for every test: its item is a "command" item named after the
// tool, Begin fails with begin_err, and Run does what the test sets.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "agent/interfaces.h"

namespace pelmora::testing {

class FakeTool : public agent::Tool {
 public:
  explicit FakeTool(std::string n = "fake", std::string desc = "a fake tool", base::Json args = base::Json::object())
      : name(std::move(n)), description(std::move(desc)), schema(std::move(args)) {}

  std::string name;
  std::string description;
  base::Json schema;
  base::Error begin_err;
  // What Run does with the item and the output callback; the default answers "ok".
  std::function<base::Result<std::string>(const base::Ctx&, agent::Item&, const agent::OutputFn&)> run =
      [](const base::Ctx&, agent::Item&, const agent::OutputFn&) {
        return base::Result<std::string>(std::string("ok"));
      };
  // When set, Run answers the call with it instead.
  std::function<base::Result<std::string>(const agent::ToolCall&)> answer;
  std::atomic<int> runs{0};

  base::Error Begin(const agent::ToolCall&, agent::Item& item) override {
    item.type = agent::ItemType::Command;
    item.command = name;
    return begin_err;
  }
  base::Result<std::string> Run(const base::Ctx& ctx, const agent::ToolScope&, const agent::ToolCall& call,
                                agent::Item& item, const agent::OutputFn& out) override {
    ++runs;
    return answer ? answer(call) : run(ctx, item, out);
  }
  agent::ToolSpec Spec() const override { return {name, description, schema}; }
};

}  // namespace pelmora::testing
