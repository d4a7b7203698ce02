/*
 * Reads, looks up and rewrites the users file. load() parses every line into a fresh map and swaps
 * it in only when all lines are good; lookup() copies one entry out. addUser() derives new SCRAM
 * keys, rewrites the file without the user's old line and appends the new one. addUserMain() turns
 * the command line and standard input into one addUser() call.
 */
#include "dsserver/front/users.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <vector>

#include "dsserver/store/fileio.h"

namespace {

constexpr size_t kMaxFile = 16 * 1024 * 1024;

// Accepts 1 to 255 bytes with no control byte, space, DEL or ':'; bytes from 0x80 up pass.
bool validName(const std::string& user) {
  if (user.empty() || user.size() > 255) return false;
  for (unsigned char c : user)
    if (c <= 0x20 || c == 0x7f || c == ':') return false;
  return true;
}

// "users" gives ".", "/users" gives "/" and "/etc/ds/users" gives "/etc/ds".
std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "role:<keys>" or, in older files, "<keys>" alone (role write).
bool parseEntry(const std::string& text, Users::Entry* entry) {
  // Only the text before the first colon is tried as a role. When it is not read, write or admin,
  // the whole text is parsed as keys with the role write.
  size_t colon = text.find(':');
  entry->role = Role::kWrite;
  if (colon != std::string::npos && parseRole(text.substr(0, colon), &entry->role))
    return scram::parseKeys(text.substr(colon + 1), &entry->keys);
  entry->role = Role::kWrite;
  return scram::parseKeys(text, &entry->keys);
}

}  // namespace

const char* roleName(Role role) {
  switch (role) {
    case Role::kAnyone:
      return "anyone";
    case Role::kRead:
      return "read";
    case Role::kWrite:
      return "write";
    case Role::kAdmin:
      return "admin";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

bool parseRole(const std::string& text, Role* role) {
  // anyone is left out, so neither a file line nor --role can give it.
  for (Role r : {Role::kRead, Role::kWrite, Role::kAdmin}) {
    if (text == roleName(r)) {
      *role = r;
      return true;
    }
  }
  return false;
}

bool Users::load(const std::string& path, std::string* error) {
  std::string text;
  if (!fileio::readSmallFile(path, kMaxFile, &text)) {
    *error = "cannot read users file '" + path + "': " + fileio::errnoText();
    return false;
  }
  // This map is filled apart from users_, so a failed load leaves the previous table in place.
  std::map<std::string, Entry> users;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Skipped lines still count, so the reported number is the line's place in the file, counted
    // from 1.
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(':');
    Entry entry;
    if (colon == std::string::npos || !validName(line.substr(0, colon)) ||
        !parseEntry(line.substr(colon + 1), &entry)) {
      *error = "users file '" + path + "', line " + std::to_string(number) +
               ": not 'name:role:SCRAM-SHA-256$...'";
      return false;
    }
    // A name given twice keeps its last line.
    users[line.substr(0, colon)] = entry;
  }
  users_ = std::move(users);
  return true;
}

bool Users::lookup(const std::string& user, Entry* entry) const {
  auto it = users_.find(user);
  if (it == users_.end()) return false;
  *entry = it->second;
  return true;
}

bool Users::addUser(const std::string& path, const std::string& user, const std::string& password,
                    Role role, int iterations, std::string* error) {
  if (!validName(user)) {
    *error = "bad user name '" + user + "' (1 to 255 printable bytes, no ':')";
    return false;
  }
  if (role == Role::kAnyone) {
    *error = "a user needs the role read, write or admin";
    return false;
  }
  if (password.empty()) {
    *error = "empty password";
    return false;
  }
  std::string text;
  // A missing file (ENOENT) counts as empty, so the first user added creates it.
  if (!fileio::readSmallFile(path, kMaxFile, &text) && errno != ENOENT) {
    *error = "cannot read users file '" + path + "': " + fileio::errnoText();
    return false;
  }
  scram::Keys keys;
  if (!scram::newKeys(password, iterations, &keys)) {
    *error = "cannot derive the keys";
    return false;
  }
  std::string out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, user.size() + 1, user + ":") != 0) out += line + "\n";
  out += user + ":" + roleName(role) + ":" + scram::formatKeys(keys) + "\n";
  // A file that exists keeps its mode, owner and group (the package makes
  // it readable by the server's group); a new one is its owner's only.
  struct stat old;
  bool exists = ::stat(path.c_str(), &old) == 0;
  std::string dir = dirOf(path);
  if (!fileio::replaceFile(dir, dir, baseOf(path), out, exists ? &old : nullptr)) {
    *error = "cannot write users file '" + path + "': " + fileio::errnoText();
    return false;
  }
  return true;
}

int addUserMain(int argc, char** argv) {
  const char usage[] =
      "usage: dsserver adduser --users FILE [--role read|write|admin] [--iterations N] NAME\n"
      "  reads the password from the first line of standard input; role\n"
      "  write unless given\n";
  std::string file, name;
  Role role = Role::kWrite;
  int iterations = scram::kDefaultIterations;
  // Arguments start after argv[0] and the subcommand in argv[1]. A second bare name, or an option
  // without its value, falls through to the usage text.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--users" && i + 1 < argc) {
      file = argv[++i];
    } else if (a == "--role" && i + 1 < argc) {
      if (!parseRole(argv[++i], &role)) {
        fprintf(stderr, "dsserver adduser: unknown role '%s' (read, write or admin)\n", argv[i]);
        return 2;
      }
    } else if (a == "--iterations" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number; the range check below then decides.
      iterations = atoi(argv[++i]);
    } else if (!a.empty() && a[0] != '-' && name.empty()) {
      name = a;
    } else {
      fputs(usage, stderr);
      return 2;
    }
  }
  if (file.empty() || name.empty() || iterations < scram::kMinIterations ||
      iterations > scram::kMaxIterations) {
    fputs(usage, stderr);
    return 2;
  }
  std::string password;
  // Empty standard input leaves an empty password, which addUser() refuses; a trailing CR from a
  // CRLF line is dropped next.
  if (!std::getline(std::cin, password)) password.clear();
  if (!password.empty() && password.back() == '\r') password.pop_back();
  std::string error;
  // The exit status is 2 for bad usage, 1 when adding fails and 0 on success.
  bool ok = Users::addUser(file, name, password, role, iterations, &error);
  std::fill(password.begin(), password.end(), '\0');
  if (!ok) {
    fprintf(stderr, "dsserver adduser: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
