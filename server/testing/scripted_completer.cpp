/*
 * Answers Complete calls from a queue that AddCompletion fills, and records every prompt; cmu_
 * guards both lists.
 */
#include "testing/scripted_completer.h"

namespace pelmora::testing {

void ScriptedCompleter::AddCompletion(agent::Completion c) {
  std::lock_guard g(cmu_);
  answers_.push_back(std::move(c));
}

void ScriptedCompleter::AddCompletion(const std::string& text, agent::CallUsage usage) {
  agent::Completion c;
  c.text = text;
  c.usage = std::move(usage);
  AddCompletion(std::move(c));
}

agent::Completion ScriptedCompleter::Complete(const base::Ctx& ctx, const std::string& prompt) {
  std::lock_guard g(cmu_);
  prompts_.push_back(prompt);
  // The prompt is recorded even when the context is done; its error is then returned without using
  // a queued answer.
  if (ctx->IsDone()) return agent::Completion{"", {}, ctx->Err()};
  if (answers_.empty()) return agent::Completion{};
  agent::Completion c = std::move(answers_.front());
  answers_.pop_front();
  return c;
}

std::vector<std::string> ScriptedCompleter::Prompts() {
  std::lock_guard g(cmu_);
  return prompts_;
}

}  // namespace pelmora::testing
