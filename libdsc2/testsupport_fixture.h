// Shared set-up of the archive client tests: a clean module state, a clean
// environment, and the log captured in a file the test can read.
#ifndef STOWAGE_LIBDSC2_TESTSUPPORT_FIXTURE_H_
#define STOWAGE_LIBDSC2_TESTSUPPORT_FIXTURE_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libbase/testsupport_files.h"
#include "libdsc2/rpc_transport.h"
#include "libdsc2/state.h"
#include "libdsc2/testsupport_dsrpc_double.h"
#include "libdsc2/testsupport_fake_transport.h"
#include "log/log.h"

namespace dsctest {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

inline const char* const kEnvKeys[] = {
    "DSC_HTTP",
    "DSPORT",
    "ADMPORT",
    "MAX_MTA_TIME",
    "MAX_MTA_INDEX",
    "MAX_MTA_SIZE",
    "R3_CONFIG_FROM_ADMS",
    "ARCHIVE_R3_CONFIG_FROM_ADMS",
    "ALPORT",
    "DSC_DS_PORT",
    "DSC_HTTP_DS_PORT",
    "DSC_ADMS_PORT",
    "DSC_RETRY_DSH_OPEN",
    "DSC_HTTP_MODE",
    "DSC_HTTP_SECONDARY_HOST",
    "DSH_READ_TIMEOUT",
};

// A credential key for the whole test process, set before the first
// decryption (the key is read once per process).
inline void useTestKey() {
  static std::string path;
  if (!path.empty()) return;
  path = "/tmp/dsctest-bfkey-" + std::to_string(getpid());
  writeFile(path,
            "12345678"
            "a test key of the archive client tests");
  chmod(path.c_str(), 0600);  // a key that others can read is reported
  setenv("BFKEYFILE", path.c_str(), 1);
  atexit([] { unlink(path.c_str()); });
}

// Fresh module state and environment; every log level on, into a file.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useTestKey();
    dscReset();
    for (const char* key : kEnvKeys) unsetenv(key);
    logPath_ = tmp_.file("log");
    Log::setLogFile(logPath_.c_str());
    for (int level = 1; level <= 13; level++) Log::setLevel(level, 1);
  }
  void TearDown() override {
    Log::setLogFile("/dev/null");
    for (const char* key : kEnvKeys) unsetenv(key);
    dscReset();
  }
  std::string logText() const { return readFile(logPath_); }
  bool logged(const std::string& text) const { return logText().find(text) != std::string::npos; }

  TempDir tmp_;
  std::string logPath_;
};

// The RPC transport in use (null when it is another).
inline RpcTransport* rpc() { return dynamic_cast<RpcTransport*>(dsc.transport.get()); }

// The RPC transport against the scripted double: archive A1 on hostA with
// pool P1 for every type.
class RpcTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    rpcdouble::reset();
    rpcdouble::server().archiveList = "hostA A1 P1 * ^ ^ ^\n";
    setenv("DSC_HTTP", "no", 1);
    ASSERT_EQ(1, dscInit("admhost", "archuser", "secret", 3600, 4020, 4034));
    rpcdouble::server().calls.clear();
  }
  void TearDown() override {
    dscExit();
    ClientTest::TearDown();
    rpcdouble::reset();
  }
  // Calls after the first one that begins with `prefix`.
  std::vector<std::string> callsFrom(const std::string& prefix) {
    std::vector<std::string>& all = rpcdouble::server().calls;
    for (size_t i = 0; i < all.size(); i++)
      if (all[i].compare(0, prefix.size(), prefix) == 0)
        return std::vector<std::string>(all.begin() + static_cast<long>(i) + 1, all.end());
    return {};
  }
};

// A failure of a transport call: its error number and text.
inline TransportError failure(int number, const std::string& text) {
  TransportError e;
  e.number = number;
  e.text = text;
  return e;
}

// The client's own logic over the in-memory transport; sleeps are
// recorded, not slept.
class FakeTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    auto fake = std::make_unique<FakeTransport>();
    fake_ = fake.get();
    dsc.transport = std::move(fake);
    sleeps_.clear();
    dscSleep = [](int seconds) { sleeps_.push_back(seconds); };
  }
  std::string file(const std::string& name, const std::string& data) {
    std::string path = tmp_.file(name);
    writeFile(path, data);
    return path;
  }
  FakeTransport* fake_ = nullptr;
  static inline std::vector<int> sleeps_;
};

}  // namespace dsctest

#endif  // STOWAGE_LIBDSC2_TESTSUPPORT_FIXTURE_H_
