// A Ceph cluster for tests: one monitor and one OSD on loopback, started
// with scripts/ceph-micro (found via $STOWAGE_SOURCE_DIR) below a fresh
// temporary directory and stopped, with the directory removed, when the
// object goes, or when the test process ends in any other way (a guard
// process waits for that).
//
//   std::string error;
//   CephCluster* cluster = testsupport::sharedCephCluster(&error);
//   ASSERT_NE(cluster, nullptr) << error;
//   ASSERT_TRUE(cluster->createPool("p", &error)) << error;
//   // cluster->conf() with client id "admin", namespace freshCephNamespace()
#ifndef STOWAGE_DSSERVER_TESTSUPPORT_CEPH_H_
#define STOWAGE_DSSERVER_TESTSUPPORT_CEPH_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class CephCluster {
 public:
  // Starts a new one-mon one-OSD cluster; objectStore "memstore" or
  // "bluestore" (keeps its data across an OSD restart). nullptr and
  // *error on failure.
  static std::unique_ptr<CephCluster> start(const std::string& objectStore, std::string* error);
  ~CephCluster();  // stops the daemons and removes the directory
  CephCluster(const CephCluster&) = delete;
  CephCluster& operator=(const CephCluster&) = delete;

  // The ceph.conf path; its keyring is that of client.admin.
  const std::string& conf() const { return conf_; }
  const std::string& dir() const { return dir_; }
  // Creates a pool of one replica unless it exists.
  bool createPool(const std::string& name, std::string* error);
  // Stops and starts the OSD.
  bool restartOsd(std::string* error);

 private:
  explicit CephCluster(std::string dir);
  // Runs scripts/ceph-micro with `args`; false and *error (with its output)
  // when it fails.
  bool run(const std::vector<std::string>& args, std::string* error) const;
  void startGuard();

  std::string dir_;
  std::string conf_;
  bool started_ = false;
  int guard_ = -1;  // write end of the pipe the guard process waits on
  pid_t guardPid_ = -1;
};

// One memstore cluster for the whole test process, started on first use and
// stopped at exit; nullptr and *error when it cannot start (a later call
// gives the same error without trying again).
CephCluster* sharedCephCluster(std::string* error);

// A namespace prefix no other store of this process uses ("t<pid>-<n>").
std::string freshCephNamespace();

}  // namespace testsupport

#endif  // STOWAGE_DSSERVER_TESTSUPPORT_CEPH_H_
