// Fuzzes Decrypt with arbitrary texts and output sizes, and checks that any
// text encrypts and decrypts back to itself.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libbf/bf.h"

namespace {
std::string keyFile;
void removeKeyFile() { unlink(keyFile.c_str()); }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char name[] = "/tmp/decrypt_fuzz_key.XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) abort();
  const char material[] = "fuzz-ivthe fuzzing key";
  if (write(fd, material, sizeof material - 1) != static_cast<ssize_t>(sizeof material - 1))
    abort();
  close(fd);
  keyFile = name;
  atexit(removeKeyFile);
  setenv("BFKEYFILE", name, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the output size; the rest is the text, in a
  // buffer of its exact size so that reading past it is caught.
  std::vector<char> out(data[0]);
  std::vector<char> text(data + 1, data + size);
  text.push_back('\0');
  int rc = Decrypt(text.data(), out.data(), out.size());
  if (rc == 0 && !out.empty() && text[1] != '\0' && !memchr(out.data(), '\0', out.size())) {
    __builtin_trap();  // handed out without an end
  }

  size_t len = strlen(text.data());
  size_t n = (len / 8 + 1) * 8;
  std::vector<char> encrypted(2 + 2 * n);
  if (Encrypt(text.data(), encrypted.data(), encrypted.size()) != static_cast<int>(2 * n)) {
    __builtin_trap();
  }
  std::vector<char> plain(n);
  if (Decrypt(encrypted.data(), plain.data(), plain.size()) != 0 ||
      strcmp(plain.data(), text.data()) != 0) {
    __builtin_trap();
  }
  return 0;
}
