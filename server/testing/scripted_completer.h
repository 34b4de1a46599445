// Test helper: a scripted model that can also do plain completions (titles,
// automatic memory), answering each Complete call from a queue.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "testing/scripted_model.h"

namespace pelmora::testing {

class ScriptedCompleter : public ScriptedModel, public agent::Completer {
 public:
  // Queues the answer of the next Complete call.
  void AddCompletion(agent::Completion c);
  void AddCompletion(const std::string& text, agent::CallUsage usage = {});
  // Answers from the queue; an empty queue answers "" with no usage.
  agent::Completion Complete(const base::Ctx& ctx, const std::string& prompt) override;
  // Every prompt seen, in order.
  std::vector<std::string> Prompts();

 private:
  std::mutex cmu_;
  std::deque<agent::Completion> answers_;
  std::vector<std::string> prompts_;
};

}  // namespace pelmora::testing
