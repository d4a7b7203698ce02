// Who may use dsserver's two HTTP ports, checked for every request before
// its route runs:
//
//   1. The request comes from no browser: its Host names this server (a
//      configured host name, the bound address or a loopback name), else
//      421; it carries no Origin header, else 403. This keeps web pages
//      (cross-site requests, DNS rebinding) away from the archive.
//   2. The route's minimum role: the pings and the metrics need none; every
//      other request needs HTTP Basic credentials of a user of the users
//      file (401 with a challenge without or with wrong ones, 429 while the
//      pair of address and user is blocked for failing) whose role allows
//      it (403 otherwise). Basic is taken only on TLS ports and on loopback
//      binds, so that no password crosses a network in the clear.
//
// Passwords are checked against the stored SCRAM keys (the StoredKey
// derived with the stored salt and iterations, compared in constant time).
// A successful check is remembered in a bounded table keyed by a keyed
// hash of user and password, so that a repeat costs one hash; the
// password itself is never kept.
#ifndef STOWAGE_DSSERVER_HTTP_ACCESS_H_
#define STOWAGE_DSSERVER_HTTP_ACCESS_H_

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dsserver/front/users.h"
#include "dsserver/http/http_message.h"

class AuditLog;
class LogonThrottle;

// The realm of the Basic challenge.
extern const char kBasicChallenge[];

// True for a loopback address or name (127.0.0.0/8, ::1, "localhost").
bool isLoopbackName(const std::string& host);
// Whether Basic credentials may cross a port: on TLS, or when the server
// listens on loopback only.
bool basicAllowed(const std::string& bind, bool tls);
// The host part of a Host header ("name", "name:port", "[v6]:port"),
// lower case; false when it is malformed.
bool hostOfHeader(const std::string& header, std::string* host);
// Whether a Host header names this server: one of `names` (host names and
// the bound address), or a loopback name.
bool hostAllowed(const std::string& header, const std::vector<std::string>& names);
// "Basic <base64 of user:password>"; false for another scheme or a
// malformed value.
bool parseBasic(const std::string& header, std::string* user, std::string* password);

// Checks passwords against the users file, remembering the successes.
class PasswordCheck {
 public:
  static constexpr size_t kMaxRemembered = 1024;
  explicit PasswordCheck(const Users* users);
  // The user's role when the password is right.
  bool check(const std::string& user, const std::string& password, Role* role);
  // How many key derivations the checks made (each costs the stored
  // iterations of PBKDF2).
  size_t derivations() const { return derivations_; }

 private:
  std::string fingerprint(const std::string& user, const std::string& password) const;
  const Users* users_;
  std::string secret_;  // random, of this process
  std::mutex mutex_;
  std::map<std::string, Role> remembered_;
  std::atomic<size_t> derivations_{0};
};

struct AccessConfig {
  const Users* users = nullptr;  // null: no logon (--no-auth), everyone is admin
  bool basicAllowed = false;
  std::vector<std::string> hostNames;  // what Host may name besides loopback
};

class HttpAccess {
 public:
  using LogLine = std::function<void(const std::string& line)>;
  // `audit` (may be null) records every refused logon.
  HttpAccess(AccessConfig config, LogonThrottle* throttle, LogLine log, AuditLog* audit = nullptr);
  // Step 1. False with the answer in `res`.
  bool checkSource(const HttpRequest& req, HttpResponse& res) const;
  // Step 2 for a route that needs `need`. False with the answer in `res`;
  // true with the user who logged on in *user (empty when none was asked)
  // and the user's role in *granted (admin when none was asked).
  bool authorize(const HttpRequest& req, Role need, HttpResponse& res, std::string* user = nullptr,
                 Role* granted = nullptr);

 private:
  AccessConfig config_;
  PasswordCheck passwords_;
  LogonThrottle* throttle_;
  LogLine log_;
  AuditLog* audit_;
};

#endif  // STOWAGE_DSSERVER_HTTP_ACCESS_H_
