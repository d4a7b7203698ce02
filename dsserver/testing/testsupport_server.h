// A dsserver for tests: started as a child process on free loopback ports,
// stopped when the object goes.
//
//   TestServer server;                 // archive "A1", fresh root directory
//   ASSERT_TRUE(server.start());
//   DshHandle* h = dshOpen("127.0.0.1", nullptr, server.admsPort(),
//                          server.dsPort(), "http", 0, "test");
//   dshSetCredentials(h, TestServer::kUser, TestServer::kPassword);
//
// The server asks for a logon: its users file (usersFile(), made with
// "dsserver adduser" at each start) holds kUser with the role admin and
// the users of Config::users; Config::noAuth starts it with --no-auth
// instead.
//
// Config lets a test choose the archives, keep a root across servers, add
// options (for example {"--test-delay", "5:1:mode=create"} or
// {"--test-drop", "1:PUT"}; see dsserver --help) and serve https with a
// certificate and key. The program is $STOWAGE_BUILD_DIR/dsserver/dsserver
// unless Config::program names another.
//
// The storage engine is the file engine unless Config::engine or the
// environment variable STOWAGE_TEST_ENGINE says "rados": then the server
// keeps its data in a pool of the test process's Ceph cluster, below a
// namespace of its own (Config::cephNamespace shares one between servers,
// as Config::root does for the file engine). A server that cannot get its
// cluster does not start, and start() says why.
#ifndef STOWAGE_DSSERVER_TESTSUPPORT_SERVER_H_
#define STOWAGE_DSSERVER_TESTSUPPORT_SERVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

class TestServer {
 public:
  // The user every server has unless started with noAuth.
  static constexpr const char* kUser = "tester";
  static constexpr const char* kPassword = "tester-Pw-7f3a";
  // "Authorization: Basic ..." of kUser, for raw requests (with CRLF).
  static std::string basicHeader(const std::string& user = kUser,
                                 const std::string& password = kPassword);

  struct User {
    std::string name, password;
    std::string role;  // read, write or admin
  };
  struct Config {
    std::vector<std::string> archives{"A1"};  // --archive values
    std::string root;                         // empty: a fresh directory, removed at the end
    std::vector<std::string> extraArgs;
    std::string certFile;  // with keyFile: https
    std::string keyFile;
    std::string program;  // empty: the built dsserver
    // "file" or "rados"; empty: testEngine().
    std::string engine;
    // rados: the namespace prefix; empty: a fresh one.
    std::string cephNamespace;
    // rados: the cluster's configuration and the pool; empty: the test
    // process's shared cluster and its pool.
    std::string cephConf;
    std::string pool;
    std::vector<User> users;  // besides kUser
    bool noAuth = false;      // --no-auth, no users file
  };

  TestServer();
  explicit TestServer(Config config);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Starts the server and waits until it listens (up to 20 seconds, 60 on
  // rados). A restart after stop() or kill() keeps the root (the namespace)
  // and tries the same ports.
  bool start(std::string* error = nullptr);
  // SIGTERM and wait; true when the server ended with status 0.
  bool stop();
  // SIGKILL and wait.
  void kill();
  bool running() const { return pid_ > 0; }

  int dsPort() const { return dsPort_; }
  int admsPort() const { return admsPort_; }
  pid_t pid() const { return pid_; }
  const std::string& engine() const { return config_.engine; }
  bool onRados() const { return config_.engine == "rados"; }
  // The file engine's directory (unused on rados).
  const std::string& root() const { return root_; }
  // rados: the namespace prefix, cluster configuration and pool in use
  // (the last two are known once start() ran).
  const std::string& cephNamespace() const { return config_.cephNamespace; }
  const std::string& cephConf() const { return config_.cephConf; }
  const std::string& pool() const { return config_.pool; }
  // The options that name the server's store, for dsserver and its
  // subcommands: --root DIR, or --store rados and the Ceph options.
  std::vector<std::string> storeArgs() const;
  // The server's standard error and request log.
  std::string logFile() const { return work_ + "/server.log"; }
  std::string logText() const;
  // The users file given with --users.
  std::string usersFile() const { return work_ + "/users"; }
  // Directory for the test's own files; removed at the end.
  const std::string& workDir() const { return work_; }
  // The port a started server wrote under `key` in its port file ("rpc",
  // "rpcadms", ...); 0 when there is none.
  int portFromFile(const std::string& key) const;
  // Gives an option of Config::extraArgs a new value for later starts.
  void setExtraArg(const std::string& option, const std::string& value);

  // Path of the built dsserver program.
  static std::string programPath();
  // Adds a user to `file` with "dsserver adduser"; false with *error.
  static bool addUser(const std::string& file, const User& user, std::string* error);

 private:
  bool prepareRados(std::string* error);

  Config config_;
  std::string work_;
  std::string root_;
  bool ownRoot_ = false;
  pid_t pid_ = -1;
  int dsPort_ = 0;
  int admsPort_ = 0;
};

// The engine the tests of this process run on: $STOWAGE_TEST_ENGINE, or
// "file" when it is unset or empty.
std::string testEngine();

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

// Changes one byte of the stored data of component `name` of document `doc`
// in archive A1, `fromEnd` bytes before the end, behind the server's back
// (in the file engine's component file, or in the component's data object
// on rados). False with *error when it cannot.
bool changeStoredByte(const TestServer& server, const std::string& doc, const std::string& name,
                      size_t fromEnd, std::string* error);

// rados: the names of the objects in the namespace of `archive`; false with
// *error when the rados tool fails.
bool radosObjects(const TestServer& server, const std::string& archive,
                  std::vector<std::string>* names, std::string* error);

// What a run of the built dsserver printed (standard error with the
// output) and its exit status.
struct ProgramRun {
  int status = -1;
  std::string out;
};
// Runs the built dsserver with `args`, each quoted.
ProgramRun runDsserver(const std::vector<std::string>& args);
// `dsserver scrub <store options> A1 [docid]`.
using ScrubRun = ProgramRun;
ScrubRun runScrub(const TestServer& server, const std::string& docid = "");

#endif  // STOWAGE_DSSERVER_TESTSUPPORT_SERVER_H_
