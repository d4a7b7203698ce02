// floor DIR DOCUMENTS: the file work one archived 4 KiB document cannot do
// without, timed by itself on the disk that holds DIR, documents one after
// the other. Prints "floor=<seconds per document> fsyncs=<per document>".
//
// For each document, what the archive server must make durable:
//   a 4 KiB component file written and synced, a new document directory
//   made and the file linked into it, the document directory synced, then
//   the archive directory that holds the new directory;
// and what the tool must make durable in the document's directory:
//   COMMANDS with the DOCID line written anew, synced, renamed over the
//   old one and the directory synced; the protocol line appended and
//   synced.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "libio/io.h"

namespace {

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "floor: %s: %s\n", what.c_str(), strerror(errno));
  exit(1);
}

void writeAll(int fd, const char* data, size_t length) {
  if (!io::writeAll(fd, data, length)) die("write");
}

void syncPath(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) die("sync " + path);
  close(fd);
}

// Writes a file whole and syncs it.
void writeFile(const std::string& path, const std::string& data, int flags) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) die("open " + path);
  writeAll(fd, data.data(), data.size());
  if (fsync(fd) != 0) die("fsync " + path);
  close(fd);
}

void mkdirOrDie(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || atoi(argv[2]) <= 0) {
    fprintf(stderr, "usage: floor DIR DOCUMENTS\n");
    return 2;
  }
  std::string dir = argv[1];
  int docs = atoi(argv[2]);
  std::string tmp = dir + "/tmp", archive = dir + "/archive", pipe = dir + "/docs";
  mkdirOrDie(dir);
  mkdirOrDie(tmp);
  mkdirOrDie(archive);
  mkdirOrDie(pipe);
  const std::string commands =
      "ARCHIVID A1\nDOCTYPE BENCH\nCOMP data application/octet-stream data.bin\n";
  const std::string component(4096 + 200, 'x');
  // The document directories of the pipeline exist before the tool runs.
  for (int i = 0; i < docs; ++i) {
    std::string d = pipe + "/doc" + std::to_string(i);
    mkdirOrDie(d);
    writeFile(d + "/COMMANDS", commands, O_TRUNC);
  }
  syncPath(pipe);

  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int i = 0; i < docs; ++i) {
    std::string name = std::to_string(i);
    // Archive server.
    std::string file = tmp + "/w-" + name;
    writeFile(file, component, O_TRUNC);
    std::string docDir = archive + "/d" + name;
    mkdirOrDie(docDir);
    if (link(file.c_str(), (docDir + "/c_data").c_str()) != 0) die("link");
    unlink(file.c_str());
    syncPath(docDir);
    syncPath(archive);
    // Tool.
    std::string d = pipe + "/doc" + name;
    writeFile(d + "/COMMANDS.stowage.new", commands + "DOCID 0123456789abcdef01234567\n", O_TRUNC);
    if (rename((d + "/COMMANDS.stowage.new").c_str(), (d + "/COMMANDS").c_str()) != 0)
      die("rename");
    syncPath(d);
    writeFile(d + "/KWprotocol", "2026/01/01 00:00:00 [stowage] ok\n", O_APPEND);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                   static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  printf("floor=%.6f fsyncs=6\n", seconds / docs);
  return 0;
}
