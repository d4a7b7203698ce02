// Deliberate faults for tests, off unless the server is started with a
// --test-... option: answer late, drop the connection, or fail.
#ifndef STOWAGE_DSSERVER_MISBEHAVIOUR_H_
#define STOWAGE_DSSERVER_MISBEHAVIOUR_H_

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct MisbehaviourRule {
  enum Kind { kDelay, kDrop, kError } kind = kDelay;
  int seconds = 0;    // kDelay
  int count = 0;      // how many matching requests; 0 = all
  std::string match;  // substring of "METHOD target"
};

// "SECONDS:COUNT:MATCH" for delay, "COUNT:MATCH" for drop and error.
bool parseRule(MisbehaviourRule::Kind kind, const std::string& text, MisbehaviourRule* rule);

class Misbehaviour {
 public:
  explicit Misbehaviour(std::vector<MisbehaviourRule> rules);
  // The rule that applies to this request, counting it; null for none.
  const MisbehaviourRule* pick(const std::string& method, const std::string& target);
  // Sleeps up to `seconds`; returns early when stopping.
  void sleep(int seconds);
  void stop();

 private:
  struct Entry {
    MisbehaviourRule rule;
    int used = 0;
  };
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<Entry> entries_;
};

#endif  // STOWAGE_DSSERVER_MISBEHAVIOUR_H_
