#include "stowage/stowage.h"

#include "log/log.h"

Stowage::Stowage() = default;

Stowage::~Stowage() = default;

int Stowage::init(int argc, char** argv) {
  LOG_SCOPE("Stowage", "init");
  if (Doctool::init(argc, argv) != 1) {
    log.msg(__LINE__, 5, "the init() function of class Doctool failed");
    return 0;
  }
  return 1;
}

int Stowage::service(const char* docDir) {
  LOG_SCOPE("Stowage", "service");
  log.msg(__LINE__, 9, "par:(docDir='%s')", logStr(docDir));
  return 0;
}
