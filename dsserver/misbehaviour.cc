/*
 * Parses rules that make the server misbehave on chosen requests, and carries them out: a rule
 * matches a substring of "method target", may fire a limited number of times, and can delay a
 * request or reset its connection. Misbehaviour keeps a use counter beside each rule under one
 * mutex, so concurrent requests share each rule's budget. sleep and stop share that mutex and
 * condition variable, so stop cuts every pending delay short and any later delay returns at once.
 */
#include "dsserver/misbehaviour.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "libdsh/wire.h"

// Delay rules read "seconds:count:match" and others "count:match"; for example, "5:2:GET /docs" as
// a delay gives 5 seconds, 2 uses and the match "GET /docs". Each field ends at the first colon
// after it, so the match text may itself hold colons.
bool parseRule(MisbehaviourRule::Kind kind, const std::string& text,
               MisbehaviourRule* rule) {
  *rule = MisbehaviourRule();
  rule->kind = kind;
  std::string rest = text;
  int64_t value = 0;
  if (kind == MisbehaviourRule::kDelay) {
    size_t colon = rest.find(':');
    if (colon == std::string::npos ||
        !wire::parseInt64(rest.substr(0, colon), &value) || value < 0 ||
        value > 86400)
      return false;
    rule->seconds = static_cast<int>(value);
    rest = rest.substr(colon + 1);
  }
  size_t colon = rest.find(':');
  if (colon == std::string::npos ||
      !wire::parseInt64(rest.substr(0, colon), &value) || value < 0 ||
      value > 1000000)
    return false;
  rule->count = static_cast<int>(value);
  rule->match = rest.substr(colon + 1);
  return true;
}

Misbehaviour::Misbehaviour(std::vector<MisbehaviourRule> rules) {
  for (auto& r : rules) entries_.push_back(Entry{r, 0});
}

const MisbehaviourRule* Misbehaviour::pick(const std::string& method,
                                           const std::string& target) {
  if (entries_.empty()) return nullptr;
  std::string line = method + " " + target;
  std::lock_guard<std::mutex> guard(mutex_);
  // Rules are tried in order, and the first that matches and has uses left wins, using one up.
  for (auto& e : entries_) {
    if (line.find(e.rule.match) == std::string::npos) continue;
    // A count of zero lets the rule fire without limit.
    if (e.rule.count != 0 && e.used >= e.rule.count) continue;
    ++e.used;
    return &e.rule;
  }
  return nullptr;
}

void Misbehaviour::sleep(int seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, std::chrono::seconds(seconds),
                 [this] { return stopping_; });
}

void Misbehaviour::stop() {
  std::lock_guard<std::mutex> guard(mutex_);
  stopping_ = true;
  wake_.notify_all();
}

bool dropConnection(const std::string& remoteAddr, int remotePort,
                    int localPort) {
  struct rlimit rl;
  int limit = 4096;
  // When the soft limit is 65536 or more, only the first 4096 descriptors are scanned.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536)
    limit = static_cast<int>(rl.rlim_cur);
  for (int fd = 0; fd < limit; ++fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage peer{}, local{};
    socklen_t pl = sizeof peer, ll = sizeof local;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0)
      continue;
    char host[INET6_ADDRSTRLEN] = {};
    int pport = 0, lport = 0;
    if (peer.ss_family == AF_INET) {
      auto* p = reinterpret_cast<sockaddr_in*>(&peer);
      inet_ntop(AF_INET, &p->sin_addr, host, sizeof host);
      pport = ntohs(p->sin_port);
      lport = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      auto* p = reinterpret_cast<sockaddr_in6*>(&peer);
      inet_ntop(AF_INET6, &p->sin6_addr, host, sizeof host);
      pport = ntohs(p->sin6_port);
      lport = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    } else {
      continue;
    }
    if (pport == remotePort && lport == localPort && remoteAddr == host) {
      struct linger lg = {1, 0};  // reset, not an orderly close
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      // shutdown ends the connection but leaves the descriptor open, for the code that owns it to
      // close.
      shutdown(fd, SHUT_RDWR);
      return true;
    }
  }
  return false;
}
