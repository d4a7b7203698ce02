// Document handling and the test run.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "libdt/communication.h"
#include "libdt/doctool.h"
#include "libdt/document.h"
#include "libdt/kw.h"
#include "log/log.h"

int Doctool::connectKW() {
  LOG_SCOPE("Doctool", "connectKW");
  log.msg(__LINE__, 8, "Version: '%s'", "TEST");
  // Returns 0 without connecting when readyToConnect refuses; otherwise it uses the class's own
  // worker and control handlers.
  if (!readyToConnect()) return 0;
  return connectToKW(callback, ctrl);
}

// A test run never contacts KW and returns test()'s result. A server run picks the handlers, with
// null meaning the default, sets the port only when it is positive, registers (callKWhi exits on
// failure), then serves until the loop ends and returns 0.
int Doctool::connectToKW(DoctoolWorker worker, DoctoolCtrl ctrlHandler) {
  LOG_SCOPE("Doctool", "connectToKW");
  if (!testOption.empty()) {
    log.msg(__LINE__, 8, "using Test option");
    return test();
  }
  registeredWorker = worker ? worker : callback;
  registeredCtrl = ctrlHandler ? ctrlHandler : ctrl;
  if (kwPort > 0) KWSetPort(kwPort);
  callKWhi();
  run();
  return 0;
}

// Replaces any document left from before; this version always returns 1.
int Doctool::createDocument(const String& dir, const String& type) {
  LOG_SCOPE("Doctool", "createDocument");
  log.msg(__LINE__, 9, "par:(dir='%s',type='%s')", dir.c_str(), type.c_str());
  delete currentDocument;
  currentDocument = new Document(dir, type, 1);
  return 1;
}

int Doctool::work(const char* docDir) {
  LOG_SCOPE("Doctool", "work");
  log.msg(__LINE__, 9, "par:(docDir='%s')", logStr(docDir));
  const String dir = docDir ? docDir : "";
  // Comments are reset for every document so one document's comment never carries into the next
  // reply.
  successComment = defaultSuccessComment;
  errorComment = defaultErrorComment;

  int result = 0;
  // When creation reports failure, the document is dropped, and result stays 0, which gives an
  // error reply.
  if (!createDocument(dir, toolType)) {
    delete currentDocument;
    currentDocument = nullptr;
  } else {
    // Creation may succeed without setting a document; a default one is made then.
    if (!currentDocument) currentDocument = new Document(dir, toolType, 1);
    result = service(dir.c_str());
    if (currentDocument) {
      // COMMANDS is closed only after service reported success; a failure there turns the document
      // into an error with its own comment. A closeAll failure also gives 0 but keeps the comment
      // service set.
      if (result >= 1 && !currentDocument->closeCommands()) {
        result = 0;
        errorComment = "can't write to COMMANDS";
      }
      if (!currentDocument->closeAll()) result = 0;
    }
  }
  delete currentDocument;
  currentDocument = nullptr;
  // documentDone runs after the document is freed and before any reply, in server and test runs
  // alike.
  documentDone(dir.c_str(), result);

  // A test run only reports the result; nothing is sent to KW.
  if (!testOption.empty()) return result;

  // A comment longer than the reply can carry would make the reply fail and
  // end the process; it is cut instead.
  for (String* comment : {&errorComment, &successComment}) {
    if (comment->size() > OP_COMMENT_MAX) {
      log.msg(__LINE__, 5, "comment cut to %u bytes: '%s'", OP_COMMENT_MAX, comment->c_str());
      comment->resize(OP_COMMENT_MAX);
    }
  }
  const char* d = dir.c_str();
  // The reply depends on result and kwTest. With 0 it is errorOp with errorComment. With kwTest
  // and success it is errorOp with successComment. With 1 or any negative value it is okOp. With 2
  // or more it goes through extendedKWop, so a service result of 3 gives extendedKWop(3, dir).
  if (result == 0 && kwTest) {
    log.msg(__LINE__, 3, "TEST::Error on document '%s', '%s', '%s'", d, errorOp.c_str(),
            errorComment.c_str());
    return KWop(d, errorOp.c_str(), errorComment.c_str());
  }
  if (result == 0) {
    log.msg(__LINE__, 3, "Error on document '%s', '%s', '%s'", d, errorOp.c_str(),
            errorComment.c_str());
    return KWop(d, errorOp.c_str(), errorComment.c_str());
  }
  if (kwTest) {
    log.msg(__LINE__, 8, "TEST::Document '%s' processed well", d);
    return KWop(d, errorOp.c_str(), successComment.c_str());
  }
  if (result <= 1) {
    log.msg(__LINE__, 8, "Document '%s' processed well", d);
    return KWop(d, okOp.c_str(), successComment.c_str());
  }
  return extendedKWop(result, d);
}

// Hook for derived tools; the default does nothing.
void Doctool::documentDone(const char*, int) {}

// The default treats any service result above 1 as plain success.
int Doctool::extendedKWop(int serviceReturnValue, const char* docDir) {
  LOG_SCOPE("Doctool", "extendedKWop");
  log.msg(__LINE__, 8, "Document '%s' processed well (service_return_value=%d)", logStr(docDir),
          serviceReturnValue);
  return KWop(docDir, okOp.c_str(), successComment.c_str());
}

const char* Doctool::getTime() {
  // The buffer is shared, so each call overwrites the text an earlier call returned; the callers
  // use one timestamp per printf.
  static char buffer[100];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  // A zero from strftime means the text did not fit, and it yields an empty timestamp.
  if (strftime(buffer, sizeof buffer, "[%Y/%m/%d %H:%M:%S] ", &tm) == 0) buffer[0] = '\0';
  return buffer;
}

// Test run: testPath must be an existing directory. Each subdirectory is one document, and when
// there is none, testPath itself is the only document. The sorted list is worked through count
// times, and the result is 1 only if every work call returned nonzero.
int Doctool::test() {
  LOG_SCOPE("Doctool", "test");
  const char* path = testPath.c_str();
  struct stat st;
  if (stat(path, &st) != 0) {
    printf("cannot access path '%s': '%s'\n", path, strerror(errno));
    fflush(stdout);
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    printf("path '%s' must be a directory\n", path);
    fflush(stdout);
    return 0;
  }
  DIR* dir = opendir(path);
  if (!dir) {
    printf("cannot open directory '%s': '%s'\n", path, strerror(errno));
    fflush(stdout);
    return 0;
  }
  printf("%s --------- start test ...\n", getTime());

  // Paths are taken whole (up to what the system accepts); a longer one
  // fails at stat below with its own message.
  std::vector<String> docs;
  for (;;) {
    // errno is cleared first because readdir returns null both at the end and on error; only errno
    // tells them apart.
    errno = 0;
    struct dirent* e = readdir(dir);
    if (!e) {
      if (errno != 0) {
        printf("%s cannot read directory '%s': '%s'\n", getTime(), path, strerror(errno));
        closedir(dir);
        printf("%s --------- finished test\n", getTime());
        fflush(stdout);
        return 0;
      }
      break;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    String entry = testPath + "/" + e->d_name;
    struct stat es;
    // stat follows symlinks, so a link to a directory counts as a document. Any entry that cannot
    // be read ends the whole test with 0 before any document runs.
    if (stat(entry.c_str(), &es) != 0) {
      printf("%s cannot access path '%s': '%s'\n", getTime(), entry.c_str(), strerror(errno));
      closedir(dir);
      printf("%s --------- finished test\n", getTime());
      fflush(stdout);
      return 0;
    }
    // Entries that are not directories are skipped.
    if (S_ISDIR(es.st_mode)) docs.push_back(entry);
  }
  closedir(dir);
  if (docs.empty()) docs.push_back(testPath);
  // String's ordering compares unsigned bytes, a prefix first.
  std::sort(docs.begin(), docs.end());

  // For example, '3' gives three passes, while '-test' or a non-number parses as 0 and is raised
  // to one pass.
  long count = strtol(testOption.c_str(), nullptr, 10);
  if (count < 1) count = 1;
  log.msg(__LINE__, 8, "%zu document directories, %ld passes", docs.size(), count);
  fflush(stdout);

  bool success = true;
  for (long pass = 1; pass <= count; ++pass) {
    int position = 0;
    for (const String& doc : docs) {
      // Noted signals are carried out between documents, so a stop ends the run after the document
      // in hand rather than in the middle of one.
      handlePendingSignals();
      int r = work(doc.c_str());
      if (r == 0) success = false;
      // Pass and position are zero-padded to four digits, for example '0002 0005 op=ok'. position
      // restarts at 1 in each pass.
      printf("%s %04ld %04d op=%-10s doc='%s'\n", getTime(), pass, ++position,
             r != 0 ? "ok" : "error", doc.c_str());
      fflush(stdout);
    }
  }
  // One last check, so a signal during the final document ends the run before the finish line is
  // printed.
  handlePendingSignals();
  printf("%s --------- finished test with %s!\n", getTime(), success ? "success" : "error");
  fflush(stdout);
  return success ? 1 : 0;
}
