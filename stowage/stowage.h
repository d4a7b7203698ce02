// Stowage: the document tool that sends a document's components to the
// archive server.
#ifndef STOWAGE_STOWAGE_STOWAGE_H_
#define STOWAGE_STOWAGE_STOWAGE_H_

#include "libdt/doctool.h"

class Stowage : public Doctool {
 public:
  Stowage();
  ~Stowage() override;

  int init(int argc, char** argv) override;
  int service(const char* docDir) override;
};

#endif  // STOWAGE_STOWAGE_STOWAGE_H_
