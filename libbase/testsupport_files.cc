/*
 * Test file helpers: readFile and writeFile move whole files in binary mode, makeTempDir builds a
 * unique directory with mkdtemp, and TempDir owns one such directory, aborting when it cannot be
 * made and removing its whole tree when destroyed.
 */
#include "libbase/testsupport_files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace testsupport {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string makeTempDir(const std::string& prefix) {
  // mkdtemp replaces the six trailing Xs in place, so the pattern is copied into a writable
  // NUL-terminated buffer.
  std::string pattern = "/tmp/" + prefix + "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

TempDir::TempDir(const std::string& prefix) : path_(makeTempDir(prefix)) {
  if (path_.empty()) abort();
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::mkdir(const std::string& rel) const {
  std::string p = path_ + "/" + rel;
  std::error_code ignored;
  std::filesystem::create_directories(p, ignored);
  return p;
}

}  // namespace testsupport
