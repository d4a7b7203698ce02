// The users of the RPC logon: one line per user, "name:<SCRAM keys>"
// (scram::formatKeys). Only the salted keys are kept, never a password.
#ifndef STOWAGE_DSSERVER_RPC_USERS_H_
#define STOWAGE_DSSERVER_RPC_USERS_H_

#include <map>
#include <string>

#include "libdswire/scram.h"

class RpcUsers {
 public:
  // False with *error when the file cannot be read or a line is malformed.
  bool load(const std::string& path, std::string* error);
  bool lookup(const std::string& user, scram::Keys* keys) const;
  size_t size() const { return users_.size(); }

  // Adds or replaces `user` in the file (created 0600 when missing),
  // durably. False with *error.
  static bool addUser(const std::string& path, const std::string& user, const std::string& password,
                      int iterations, std::string* error);

 private:
  std::map<std::string, scram::Keys> users_;
};

// "dsserver adduser --users FILE [--iterations N] NAME": reads the password
// from the first line of standard input. Returns the exit status.
int rpcAddUserMain(int argc, char** argv);

#endif  // STOWAGE_DSSERVER_RPC_USERS_H_
