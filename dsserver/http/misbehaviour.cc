/*
 * Parses test fault rules. Under a mutex, it picks the first rule whose text occurs in "METHOD
 * target" and still has uses left, and counts that use. A delay's sleep waits on a condition
 * variable that stop() signals, so the sleep ends early when the server stops.
 */
#include "dsserver/http/misbehaviour.h"

#include <chrono>

#include "libdswire/wire.h"

// Example: a delay rule "5:2:PUT /archives" gives seconds 5, count 2 and match "PUT /archives".
// The match is everything after the count's colon, colons included. Seconds may go up to 86400,
// counts up to 1000000.
bool parseRule(MisbehaviourRule::Kind kind, const std::string& text, MisbehaviourRule* rule) {
  *rule = MisbehaviourRule();
  rule->kind = kind;
  std::string rest = text;
  int64_t value = 0;
  if (kind == MisbehaviourRule::kDelay) {
    size_t colon = rest.find(':');
    if (colon == std::string::npos || !wire::parseInt64(rest.substr(0, colon), &value) ||
        value < 0 || value > 86400)
      return false;
    rule->seconds = static_cast<int>(value);
    rest = rest.substr(colon + 1);
  }
  size_t colon = rest.find(':');
  if (colon == std::string::npos || !wire::parseInt64(rest.substr(0, colon), &value) || value < 0 ||
      value > 1000000)
    return false;
  rule->count = static_cast<int>(value);
  rule->match = rest.substr(colon + 1);
  return true;
}

Misbehaviour::Misbehaviour(std::vector<MisbehaviourRule> rules) {
  for (auto& r : rules) entries_.push_back(Entry{r, 0});
}

// Rules are tried in the order given, and an empty match occurs in every line. The returned
// pointer stays valid because entries_ is not changed after construction.
const MisbehaviourRule* Misbehaviour::pick(const std::string& method, const std::string& target) {
  if (entries_.empty()) return nullptr;
  std::string line = method + " " + target;
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& e : entries_) {
    if (line.find(e.rule.match) == std::string::npos) continue;
    if (e.rule.count != 0 && e.used >= e.rule.count) continue;
    ++e.used;
    return &e.rule;
  }
  return nullptr;
}

void Misbehaviour::sleep(int seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Once stopping_ is set, this call returns at once, and so does every later one.
  wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping_; });
}

void Misbehaviour::stop() {
  std::lock_guard<std::mutex> guard(mutex_);
  stopping_ = true;
  wake_.notify_all();
}
