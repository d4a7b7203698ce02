/*
 * Finds and loads the credential key material. bfKeyFileName picks the key file's path from the
 * environment, bfReadKeyFile fills a BfKeyMaterial from that file, and bfLoadLegacyKey fills one
 * from the legacy library opened with dlopen. Both loaders return 0 on success and a distinct code
 * for each failure, logging every failure at level 5. bfReadKeyFile wipes the struct when it
 * fails, while bfLoadLegacyKey writes it only when both library functions return bytes.
 */
#include "libbf/keysource.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "libio/io.h"
#include "log/log.h"

// Base name "libBfLegacy", "MD", and the platform's shared-library suffix.
const char* const kBfLegacyLibrary = "libBfLegacyMD.so";

namespace {
using GetBytesFn = const unsigned char* (*)();
}  // namespace

std::string bfKeyFileName() {
  LOG_SCOPE("(global)", "bfKeyFileName");
  const char* file = getenv("BFKEYFILE");
  std::string name;
  // An empty BFKEYFILE counts as unset and falls through to CONFIG; with CONFIG=/opt/app the name
  // becomes "/opt/app/setup/bfkey".
  if (file && *file) {
    name = file;
  } else if (const char* config = getenv("CONFIG")) {
    name = std::string(config) + "/setup/" + "bfkey";
  } else {
    name = "bfkey";
  }
  log.msg(__LINE__, 9, "key file '%s'", name.c_str());
  return name;
}

int bfReadKeyFile(const char* path, BfKeyMaterial* out) {
  LOG_SCOPE("(global)", "bfReadKeyFile");
  log.msg(__LINE__, 9, "par:(path='%s')", logStr(path));
  FILE* f = fopen(path, "rb");
  if (!f) {
    log.msg(__LINE__, 5, "cannot open key file '%s': %s", logStr(path), strerror(errno));
    return 2;
  }
  struct stat status;
  // The mode is only warned about: a file with mode 0644, where bits of 044 are set, is still
  // read.
  if (fstat(fileno(f), &status) == 0 && bfReadableByOthers(status.st_mode)) {
    log.msg(__LINE__, 5,
            "key file '%s' can be read by group or others (mode %04o); it should be "
            "readable by its owner only",
            path, static_cast<unsigned>(status.st_mode & 07777));
  }
  // No buffering: the key bytes stay out of stdio's buffers.
  setvbuf(f, nullptr, _IONBF, 0);
  // Zeroing first pads a short key: a 20-byte file gives 8 IV bytes, then 12 key bytes followed by
  // 76 zeros.
  memset(out, 0, sizeof *out);
  int rc = 0;
  if (fread(out->iv, 1, sizeof out->iv, f) != sizeof out->iv) {
    log.msg(__LINE__, 5, "key file '%s' is shorter than its 8-byte IV", path);
    rc = 3;
  } else if (fread(out->key, 1, sizeof out->key, f) == 0) {
    log.msg(__LINE__, 5, "key file '%s' holds no key after its IV", path);
    rc = 3;
  }
  // A short fread count cannot tell end of file from a read error, so ferror decides whether a
  // partial key is an error.
  if (rc == 0 && ferror(f)) {
    log.msg(__LINE__, 5, "cannot read key file '%s': %s", path, strerror(errno));
    rc = 3;
  }
  fclose(f);
  if (rc != 0) io::wipe(out, sizeof *out);
  return rc;
}

int bfLoadLegacyKey(BfKeyMaterial* out) {
  LOG_SCOPE("(global)", "bfLoadLegacyKey");
  void* lib = dlopen(kBfLegacyLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* err = dlerror();
    log.msg(__LINE__, 5, "cannot load %s: %s", kBfLegacyLibrary, logStr(err));
    return -1;
  }
  int rc = 0;
  auto phrase = reinterpret_cast<GetBytesFn>(dlsym(lib, "bflegacyGetPhrase"));
  auto iv = reinterpret_cast<GetBytesFn>(dlsym(lib, "bflegacyGetCbcIv"));
  const unsigned char* phraseBytes = nullptr;
  const unsigned char* ivBytes = nullptr;
  if (!phrase || !(phraseBytes = phrase())) {
    log.msg(__LINE__, 5, "%s has no bflegacyGetPhrase", kBfLegacyLibrary);
    rc = -2;
  } else if (!iv || !(ivBytes = iv())) {
    log.msg(__LINE__, 5, "%s has no bflegacyGetCbcIv", kBfLegacyLibrary);
    rc = -3;
  } else {
    memcpy(out->key, phraseBytes, sizeof out->key);
    memcpy(out->iv, ivBytes, sizeof out->iv);
  }
  // The library is unloaded only after both memcpy calls, because the returned pointers come from
  // the library's own code.
  dlclose(lib);
  return rc;
}
