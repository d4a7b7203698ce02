// A dsserver for tests: started as a child process on free loopback ports,
// stopped when the object goes.
//
//   TestServer server;                 // archive "A1", fresh root directory
//   ASSERT_TRUE(server.start());
//   dshOpen("127.0.0.1", nullptr, server.admsPort(), server.dsPort(),
//           "http", 0, "test");
//
// Config lets a test choose the archives, keep a root across servers, add
// options (for example {"--test-delay", "5:1:mode=create"} or
// {"--test-drop", "1:PUT"}; see dsserver --help) and serve https with a
// certificate and key. The program is $STOWAGE_BUILD_DIR/dsserver/dsserver
// unless Config::program names another.
#ifndef STOWAGE_DSSERVER_TESTSUPPORT_SERVER_H_
#define STOWAGE_DSSERVER_TESTSUPPORT_SERVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

class TestServer {
 public:
  struct Config {
    std::vector<std::string> archives{"A1"};  // --archive values
    std::string root;                         // empty: a fresh directory, removed at the end
    std::vector<std::string> extraArgs;
    std::string certFile;  // with keyFile: https
    std::string keyFile;
    std::string program;  // empty: the built dsserver
  };

  TestServer();
  explicit TestServer(Config config);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Starts the server and waits until it listens (up to 20 seconds). A
  // restart after stop() or kill() keeps the root and tries the same ports.
  bool start(std::string* error = nullptr);
  // SIGTERM and wait; true when the server ended with status 0.
  bool stop();
  // SIGKILL and wait.
  void kill();
  bool running() const { return pid_ > 0; }

  int dsPort() const { return dsPort_; }
  int admsPort() const { return admsPort_; }
  pid_t pid() const { return pid_; }
  const std::string& root() const { return root_; }
  // The server's standard error and request log.
  std::string logFile() const { return work_ + "/server.log"; }
  std::string logText() const;
  // Directory for the test's own files; removed at the end.
  const std::string& workDir() const { return work_; }

  // Path of the built dsserver program.
  static std::string programPath();

 private:
  Config config_;
  std::string work_;
  std::string root_;
  bool ownRoot_ = false;
  pid_t pid_ = -1;
  int dsPort_ = 0;
  int admsPort_ = 0;
};

// Makes with the openssl tool, in `dir`, a CA (<prefix>ca.pem), a server
// certificate for 127.0.0.1 and localhost (<prefix>server.pem, .key) and a
// client certificate (<prefix>client.pem, .key), both signed by that CA.
bool makeTestCertificates(const std::string& dir, const std::string& prefix);

// Content of a test component, derived from its document and name, so a
// reader can check it without keeping what was sent.
std::string contentFor(const std::string& doc, const std::string& name, size_t size);

// A TCP connection from `source` (a loopback address such as 127.0.0.7) to
// 127.0.0.1:port; -1 when it cannot be made.
int connectFrom(const std::string& source, int port);
// A listening TCP socket on 127.0.0.1 at a free port, which goes to *port;
// -1 on failure.
int listenOnLoopback(int* port);

// What `dsserver scrub --root <root> A1 [docid]` printed and its status.
struct ScrubRun {
  int status = -1;
  std::string out;
};
ScrubRun runScrub(const TestServer& server, const std::string& docid = "");

#endif  // STOWAGE_DSSERVER_TESTSUPPORT_SERVER_H_
