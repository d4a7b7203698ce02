/*
 * Guards the HTTP ports in two steps that run before each route. checkSource refuses a request
 * whose Host header names no configured or loopback host (421) or that carries Origin (403).
 * authorize then, when users are configured and the route needs a role, parses the Basic
 * credentials, asks the LogonThrottle, checks the password through PasswordCheck and compares
 * roles. PasswordCheck derives SCRAM keys for each pair it has not seen and keeps successes in a
 * mutex-guarded map keyed by an HMAC under a per-process random secret, so the map never holds a
 * password.
 */
#include "dsserver/http/http_access.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <string.h>

#include <chrono>
#include <thread>

#include "dsserver/audit/audit_log.h"
#include "dsserver/front/log_text.h"
#include "dsserver/front/logon_throttle.h"
#include "dsserver/http/http_answer.h"
#include "dsserver/ops/metrics.h"
#include "libdswire/scram.h"

const char kBasicChallenge[] = "Basic realm=\"dsserver\", charset=\"UTF-8\"";

namespace {

// Caps user and password after decoding; parseBasic also refuses a token longer than four times
// this before decoding it.
constexpr size_t kMaxCredential = 1024;  // bytes of a user name or password

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Port check for Host values: one to five ASCII digits, so an empty port as in "localhost:" fails;
// the number itself is not range-checked, so "99999" passes.
bool allDigits(const std::string& s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Every 401 carries the Basic challenge, so the client learns which scheme to retry with.
void refuseLogon(HttpResponse& res, const std::string& text) {
  res.setHeader("WWW-Authenticate", kBasicChallenge);
  sendError(res, 401, "unauthorized", text);
}

}  // namespace

bool isLoopbackName(const std::string& host) {
  std::string h = lower(host);
  if (h == "localhost") return true;
  unsigned char addr[16];
  if (inet_pton(AF_INET, h.c_str(), addr) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), addr) == 1) {
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(addr, kLoopback6, 16) == 0 || (memcmp(addr, kMapped, 12) == 0 && addr[12] == 127);
  }
  return false;
}

bool basicAllowed(const std::string& bind, bool tls) { return tls || isLoopbackName(bind); }

bool hostOfHeader(const std::string& header, std::string* host) {
  if (header.empty()) return false;
  std::string port;
  // A bracketed host may be followed only by nothing or ":" and digits, so "[::1]x" fails;
  // brackets with no colon inside, as "[localhost]", are refused.
  if (header[0] == '[') {
    size_t close = header.find(']');
    if (close == std::string::npos) return false;
    *host = header.substr(1, close - 1);
    std::string rest = header.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !allDigits(rest.substr(1)))) return false;
    if (host->find(':') == std::string::npos) return false;  // brackets hold IPv6 only
  } else {
    // Without brackets the first colon splits host from port, so "localhost:80:80" leaves "80:80"
    // as the port and fails, and a bare "::1" fails too.
    size_t colon = header.find(':');
    *host = header.substr(0, colon);
    if (colon != std::string::npos && !allDigits(header.substr(colon + 1))) return false;
  }
  if (host->empty()) return false;
  // Control bytes, spaces, DEL, '/', '@' and backslash end the parse, refusing values such as
  // "user@localhost" or "local host".
  for (char c : *host)
    if (c <= ' ' || c == 0x7f || c == '/' || c == '@' || c == '\\') return false;
  *host = lower(*host);
  return true;
}

bool hostAllowed(const std::string& header, const std::vector<std::string>& names) {
  std::string host;
  if (!hostOfHeader(header, &host)) return false;
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  for (const std::string& n : names) {
    std::string name = lower(n);
    // A configured IPv6 name may be written in brackets; they are stripped to match the bare form
    // hostOfHeader returns.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
      name = name.substr(1, name.size() - 2);
    if (!name.empty() && name == host) return true;
  }
  return false;
}

bool parseBasic(const std::string& header, std::string* user, std::string* password) {
  // The scheme is compared case-insensitively, any run of spaces may follow it, and trailing
  // spaces are trimmed from the token.
  size_t space = header.find(' ');
  if (space == std::string::npos || lower(header.substr(0, space)) != "basic") return false;
  size_t start = header.find_first_not_of(' ', space);
  if (start == std::string::npos) return false;
  std::string token = header.substr(start);
  while (!token.empty() && token.back() == ' ') token.pop_back();
  std::string decoded;
  if (token.size() > 4 * kMaxCredential || !scram::base64Decode(token, &decoded)) return false;
  size_t colon = decoded.find(':');
  // The user ends at the first colon, so a password may hold colons, as "pa:ss word" in the test;
  // an empty user is refused.
  if (colon == std::string::npos || colon == 0) return false;
  *user = decoded.substr(0, colon);
  *password = decoded.substr(colon + 1);
  // The decoded pair is zeroed here; the copies in user and password stay with the caller, which
  // clears the password itself.
  std::fill(decoded.begin(), decoded.end(), '\0');
  return user->size() <= kMaxCredential && password->size() <= kMaxCredential;
}

// ---- passwords ---------------------------------------------------------

PasswordCheck::PasswordCheck(const Users* users) : users_(users), secret_(32, '\0') {
  // The 32-byte secret keys every fingerprint and exists only in this process, so remembered
  // entries never outlive it.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret_.data()), 32) != 1)
    abort();  // no secret for the table: stop rather than keep guessable keys
}

std::string PasswordCheck::fingerprint(const std::string& user, const std::string& password) const {
  // A NUL byte separates user from password, so pairs such as "ab"+"c" and "a"+"bc" hash
  // differently.
  std::string data = user + '\0' + password;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length);
  std::fill(data.begin(), data.end(), '\0');
  return std::string(reinterpret_cast<char*>(out), length);
}

bool PasswordCheck::check(const std::string& user, const std::string& password, Role* role) {
  std::string key = fingerprint(user, password);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = remembered_.find(key);
    if (it != remembered_.end()) {
      *role = it->second;
      return true;
    }
  }
  Users::Entry entry;
  bool known = users_->lookup(user, &entry);
  if (!known) {
    // As much work as for a known user, so the time taken does not tell.
    entry.keys.salt = "no such user....";
    entry.keys.iterations = scram::kDefaultIterations;
  }
  scram::Keys offered;
  ++derivations_;
  if (!scram::deriveKeys(password, entry.keys.salt, entry.keys.iterations, &offered)) return false;
  // An unknown user is refused only after the derivation, so it costs as much as a wrong password.
  if (!known || !scram::equalSecret(offered.storedKey, entry.keys.storedKey)) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  // Keys are keyed hashes, so the first one is as good as any to drop.
  if (remembered_.size() >= kMaxRemembered) remembered_.erase(remembered_.begin());
  remembered_[key] = entry.role;
  *role = entry.role;
  return true;
}

// ---- requests ----------------------------------------------------------

HttpAccess::HttpAccess(AccessConfig config, LogonThrottle* throttle, LogLine log, AuditLog* audit)
    : config_(std::move(config)),
      passwords_(config_.users),
      throttle_(throttle),
      log_(std::move(log)),
      audit_(audit) {}

// The Host check runs first, so a request with both a foreign Host and an Origin gets 421.
bool HttpAccess::checkSource(const HttpRequest& req, HttpResponse& res) const {
  if (!hostAllowed(req.header("Host"), config_.hostNames)) {
    sendError(res, 421, "misdirected",
              "this server does not answer for host '" + printable(req.header("Host"), 100) + "'");
    return false;
  }
  if (req.hasHeader("Origin")) {
    sendError(res, 403, "forbidden", "requests from web pages (with Origin) are not taken");
    return false;
  }
  return true;
}

bool HttpAccess::authorize(const HttpRequest& req, Role need, HttpResponse& res, std::string* who,
                           Role* granted) {
  if (who) who->clear();
  if (granted) *granted = Role::kAdmin;
  // With no users file every route is open and the caller sees the admin role.
  if (need == Role::kAnyone || !config_.users) return true;
  if (!config_.basicAllowed) {
    refuseLogon(res, "Basic credentials are taken only over TLS (https) on this port");
    return false;
  }
  std::string header = req.header("Authorization");
  if (header.empty()) {
    refuseLogon(res, "credentials needed");
    return false;
  }
  std::string user, password;
  if (!parseBasic(header, &user, &password)) {
    refuseLogon(res, "malformed Basic credentials");
    return false;
  }
  // Throttling is keyed by remote address and user together, and is asked before any key
  // derivation, so a blocked pair never reaches PasswordCheck.
  int64_t wait = throttle_->waitSeconds(req.remoteAddr, user);
  if (wait > 0) {
    std::fill(password.begin(), password.end(), '\0');
    res.setHeader("Retry-After", std::to_string(wait));
    sendError(res, 429, "too-many-logons",
              "too many failed logons of this user from " + req.remoteAddr + "; try again in " +
                  std::to_string(wait) + " s");
    return false;
  }
  Role role = Role::kAnyone;
  bool good = passwords_.check(user, password, &role);
  std::fill(password.begin(), password.end(), '\0');
  if (!good) {
    int count = throttle_->failed(req.remoteAddr, user);
    Metrics::process().countRefusedLogon("http");
    if (log_)
      log_("logon of '" + printable(user, 100) + "' refused (" + std::to_string(count) +
           " failed from this address)");
    // Only a wrong user or password is a refused logon for the audit trail:
    // a request without credentials is a client asking for the challenge,
    // and a blocked pair is refused before its password is looked at.
    std::string error;
    if (!auditRefusedLogon(audit_, user, req.remoteAddr + ":" + std::to_string(req.remotePort),
                           "http", &error) &&
        log_)
      log_("refused logon not recorded in the audit trail: " + error);
    // The fixed delay slows each wrong guess before the 401 is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(LogonThrottle::kFailureDelayMs));
    refuseLogon(res, "wrong user or password");
    return false;
  }
  // The throttle is reset on a good password even when the role check below then refuses with 403.
  throttle_->succeeded(req.remoteAddr, user);
  if (!roleAllows(role, need)) {
    sendError(res, 403, "forbidden",
              "user '" + printable(user, 100) + "' (role " + roleName(role) + ") may not " +
                  req.method + " this; it needs the role " + roleName(need));
    return false;
  }
  if (who) *who = user;
  if (granted) *granted = role;
  return true;
}
