// Archive credentials for tests, encrypted as bfcrypt does: the settings
// that give the archive client a user and password of a test server.
#ifndef STOWAGE_LIBBF_TESTSUPPORT_CREDENTIALS_H_
#define STOWAGE_LIBBF_TESTSUPPORT_CREDENTIALS_H_

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libbf/bf.h"

namespace testsupport {

// Writes the key file `keyFile` (mode 0600; the same key in every test, as
// this process sets its key up once) and points this process's BFKEYFILE at
// it. Returns the settings BFKEYFILE, ARCHIVEUSER and ARCHIVEPASSWORD, the
// last two encrypted, as "NAME=value" lines; empty when encryption fails.
inline std::vector<std::string> archiveCredentials(const std::string& keyFile,
                                                   const std::string& user,
                                                   const std::string& password) {
  static const char kKey[] = "24681357key-of-the-archive-tests";
  int fd = open(keyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return {};
  bool written = write(fd, kKey, sizeof kKey - 1) == static_cast<ssize_t>(sizeof kKey - 1);
  close(fd);
  if (!written) return {};
  setenv("BFKEYFILE", keyFile.c_str(), 1);
  char u[512], p[512];
  if (Encrypt(user.c_str(), u, sizeof u) <= 0 || Encrypt(password.c_str(), p, sizeof p) <= 0)
    return {};
  return {"BFKEYFILE=" + keyFile, std::string("ARCHIVEUSER=") + u,
          std::string("ARCHIVEPASSWORD=") + p};
}

// The same as lines of a setup package.
inline std::string archiveCredentialLines(const std::string& keyFile, const std::string& user,
                                          const std::string& password) {
  std::string out;
  for (const std::string& line : archiveCredentials(keyFile, user, password)) out += line + "\n";
  return out;
}

}  // namespace testsupport

#endif  // STOWAGE_LIBBF_TESTSUPPORT_CREDENTIALS_H_
