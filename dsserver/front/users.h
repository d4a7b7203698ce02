// The users of both services (HTTP and RPC), each with a role. One line per
// user: "name:role:<SCRAM keys>" (scram::formatKeys), where role is read,
// write or admin; a line "name:<SCRAM keys>" of older files has the role
// write. Only the salted, iterated keys are kept, never a password.
#ifndef STOWAGE_DSSERVER_USERS_H_
#define STOWAGE_DSSERVER_USERS_H_

#include <map>
#include <string>

#include "libdswire/scram.h"

// What a user may do. Each role includes the ones below it.
enum class Role {
  kAnyone = 0,  // no logon needed (the pings and the metrics)
  kRead = 1,    // reads, status, info, search, lists
  kWrite = 2,   // + reserve, create, update, append, meta document members
  kAdmin = 3,   // + delete, lock, unlock, administration that changes things
};

const char* roleName(Role role);
// "read", "write" or "admin"; false for anything else.
bool parseRole(const std::string& text, Role* role);
inline bool roleAllows(Role have, Role need) {
  return static_cast<int>(have) >= static_cast<int>(need);
}

class Users {
 public:
  struct Entry {
    scram::Keys keys;
    Role role = Role::kWrite;
  };

  // False with *error when the file cannot be read or a line is malformed.
  bool load(const std::string& path, std::string* error);
  bool lookup(const std::string& user, Entry* entry) const;
  size_t size() const { return users_.size(); }

  // Adds or replaces `user` in the file (created 0600 when missing),
  // durably. False with *error.
  static bool addUser(const std::string& path, const std::string& user, const std::string& password,
                      Role role, int iterations, std::string* error);

 private:
  std::map<std::string, Entry> users_;
};

// "dsserver adduser --users FILE [--role read|write|admin] [--iterations N]
// NAME": reads the password from the first line of standard input. Returns
// the exit status.
int addUserMain(int argc, char** argv);

#endif  // STOWAGE_DSSERVER_USERS_H_
