// kwtesttool: a minimal document tool for the pipeline tests. Its service
// looks at marker files in the document directory:
//   SLOW    sleep 1.5 s first
//   FAIL    fail (error comment "FAIL marker found")
//   RESULT  return the number written in it
//   COMMENT its text becomes the error and success comments
//   APPEND  its text is appended to COMMANDS as a statement
// and succeeds otherwise.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "libdt/doctool.h"
#include "libdt/document.h"
#include "log/log.h"

namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class TestTool : public Doctool {
 public:
  int service(const char* docDir) override {
    std::string dir = docDir;
    if (exists(dir + "/SLOW")) {
      struct timespec left = {1, 500000000};
      while (nanosleep(&left, &left) != 0) {
      }
    }
    if (FILE* f = fopen((dir + "/COMMENT").c_str(), "r")) {
      char buf[1024];
      size_t n = fread(buf, 1, sizeof buf, f);
      fclose(f);
      errorComment = successComment = std::string(buf, n);
    }
    if (FILE* f = fopen((dir + "/APPEND").c_str(), "r")) {
      char buf[1024];
      size_t n = fread(buf, 1, sizeof buf - 1, f);
      fclose(f);
      buf[n] = '\0';
      if (currentDocument) currentDocument->appendToCommands(buf);
    }
    if (exists(dir + "/FAIL")) {
      if (!exists(dir + "/COMMENT")) errorComment = "FAIL marker found";
      return 0;
    }
    if (FILE* f = fopen((dir + "/RESULT").c_str(), "r")) {
      int r = 1;
      if (fscanf(f, "%d", &r) != 1) r = 1;
      fclose(f);
      return r;
    }
    return 1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Doctool* tool = new TestTool;
  if (tool->init(argc, argv) == 0) {
    delete tool;
    return 1;
  }
  int r = tool->connectKW();
  delete currentTool;
  if (r == 0) return 1;
  if (r == 1) return 0;
  return r;
}
