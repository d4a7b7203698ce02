#include "dsserver/testing/testsupport_ceph.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

std::string scriptPath() {
  const char* source = getenv("STOWAGE_SOURCE_DIR");
  return std::string(source && *source ? source : ".") + "/scripts/ceph-micro";
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

CephCluster::CephCluster(std::string dir) : dir_(std::move(dir)), conf_(dir_ + "/ceph.conf") {}

CephCluster::~CephCluster() {
  if (guard_ >= 0) {
    // The guard stops the daemons and removes the directory.
    close(guard_);
    int status = 0;
    waitpid(guardPid_, &status, 0);
    return;
  }
  if (started_) run({"stop", dir_}, nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// A process of its own that waits for the end of this one, however it
// ends (a crash, an abort, SIGKILL), and then stops the daemons and removes
// the directory; the destructor ends it the same way.
void CephCluster::startGuard() {
  // A script still at work (the test ended while a cluster started) goes
  // first, so that nothing starts behind the stop.
  std::string command = "p=$(cat '" + dir_ +
                        "/ceph-micro.pid' 2>/dev/null) && kill -KILL -- -$p "
                        "2>/dev/null; /bin/sh '" +
                        scriptPath() + "' stop '" + dir_ + "' >/dev/null 2>&1; rm -rf '" + dir_ +
                        "'";
  std::vector<std::string> argv = {"/bin/sh", "-c", command};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (pid == 0) {
    setpgid(0, 0);
    for (int fd = 3; fd < 4096; ++fd)
      if (fd != fds[0]) close(fd);
    char byte;
    while (read(fds[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(fds[0]);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(fds[0]);
  guard_ = fds[1];
  guardPid_ = pid;
}

bool CephCluster::run(const std::vector<std::string>& args, std::string* error) const {
  std::string script = scriptPath();
  std::string out = dir_ + "/ceph-micro.out";
  std::vector<std::string> argv = {"/bin/sh", script};
  argv.insert(argv.end(), args.begin(), args.end());
  // Everything the child needs is made before the fork: it may not allocate.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    if (error) *error = "cannot fork";
    return false;
  }
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, 0);
    // Its own process group, so that a test's signals do not reach the
    // daemons it starts.
    setpgid(0, 0);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  setpgid(pid, pid);  // as the child does, whichever comes first
  // For the guard: the process group to end when the test ends meanwhile.
  std::string pidFile = dir_ + "/ceph-micro.pid";
  std::ofstream(pidFile) << pid << "\n";
  // The script bounds its own waits; this bounds the whole (10 minutes).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) {
      if (error) *error = "cannot wait for " + script;
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      unlink(pidFile.c_str());
      if (error) *error = script + " did not end in time: " + readAll(out);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  unlink(pidFile.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (error) {
    *error = script;
    for (const auto& a : args) *error += " " + a;
    *error += " failed: " + readAll(out);
  }
  return false;
}

std::unique_ptr<CephCluster> CephCluster::start(const std::string& objectStore,
                                                std::string* error) {
  if (objectStore != "memstore" && objectStore != "bluestore") {
    *error = "unknown object store '" + objectStore + "'";
    return nullptr;
  }
  // Short paths: the daemons' admin sockets live below the directory.
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ceph-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    *error = "cannot create a temporary directory for the cluster";
    return nullptr;
  }
  std::unique_ptr<CephCluster> cluster(new CephCluster(pattern));
  // From here on the destructor stops whatever the script started.
  cluster->started_ = true;
  cluster->startGuard();
  if (!cluster->run({"start", cluster->dir_, objectStore}, error)) return nullptr;
  return cluster;
}

bool CephCluster::createPool(const std::string& name, std::string* error) {
  return run({"pool", dir_, name}, error);
}

bool CephCluster::restartOsd(std::string* error) { return run({"restart-osd", dir_}, error); }

CephCluster* sharedCephCluster(std::string* error) {
  static std::mutex mutex;
  static std::unique_ptr<CephCluster> cluster;
  static bool tried = false;
  static std::string startError;
  std::lock_guard<std::mutex> guard(mutex);
  if (!tried) {
    tried = true;
    cluster = CephCluster::start("memstore", &startError);
  }
  if (!cluster && error) *error = "no Ceph cluster for the test: " + startError;
  return cluster.get();
}

std::string freshCephNamespace() {
  static std::atomic<int> counter{0};
  return "t" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace testsupport
