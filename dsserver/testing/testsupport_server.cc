/*
 * Runs the built dsserver as a child process for tests and provides helpers around it. A
 * TestServer makes a temporary work directory when it is constructed. start() builds the command
 * line from storeArgs(), the ports, archives, certificate, users file and extra options, then
 * forks and execs the program with its output in server.log. It polls the port file the server
 * writes until both ports appear. On rados, prepareRados() fills in the cluster configuration and
 * pool before the server starts. The free functions run dsserver, rados or openssl through the
 * shell, make loopback sockets, derive repeatable content and change one stored byte on either
 * engine.
 */
#include "dsserver/testing/testsupport_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "dsserver/testing/testsupport_ceph.h"

// An unset variable and an empty one both give "file"; any other value is returned as it is and is
// only checked by start().
std::string testEngine() {
  const char* engine = getenv("STOWAGE_TEST_ENGINE");
  return engine && *engine ? engine : "file";
}

TestServer::TestServer() : TestServer(Config()) {}

TestServer::TestServer(Config config) : config_(std::move(config)) {
  if (config_.engine.empty()) config_.engine = testEngine();
  // The namespace is chosen here rather than in start(), so cephNamespace() is known before the
  // first start and stays the same across restarts.
  if (onRados() && config_.cephNamespace.empty())
    config_.cephNamespace = testsupport::freshCephNamespace();
  // TMPDIR decides where the work directory goes, /tmp when it is unset or empty.
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/dsserver-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place; when it fails work_ stays empty, and start() then
  // refuses with "no work directory".
  if (mkdtemp(pattern.data())) work_ = pattern;
  // Without a configured root the root lies inside the work directory, so the destructor's removal
  // of work_ takes it too; a given root is not removed by this object.
  if (config_.root.empty()) {
    root_ = work_ + "/root";
    ownRoot_ = true;
  } else {
    root_ = config_.root;
  }
}

// A child that is still running is killed with SIGKILL and reaped before its log and port file go;
// errors of the removal are swallowed through ec.
TestServer::~TestServer() {
  if (pid_ > 0) kill();
  std::error_code ec;
  if (!work_.empty()) std::filesystem::remove_all(work_, ec);
}

// Without STOWAGE_BUILD_DIR, or with it empty, the path is relative to the current directory:
// ./dsserver/dsserver.
std::string TestServer::programPath() {
  const char* build = getenv("STOWAGE_BUILD_DIR");
  return std::string(build && *build ? build : ".") + "/dsserver/dsserver";
}

// The password goes to the command's standard input followed by a newline, not onto its command
// line; success needs a normal exit with status 0. The command's own output, merged by 2>&1, goes
// to this process's standard output rather than into *error.
bool TestServer::addUser(const std::string& file, const User& user, std::string* error) {
  std::string command = programPath() + " adduser --users '" + file + "' --role " + user.role +
                        " '" + user.name + "' 2>&1";
  FILE* p = popen(command.c_str(), "w");
  if (!p) {
    *error = "cannot run " + command;
    return false;
  }
  fprintf(p, "%s\n", user.password.c_str());
  int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = command + " failed";
    return false;
  }
  return true;
}

// Standard Base64 of "user:password", three input bytes to four output characters, with '=' for
// each missing byte. Example: "ab:c" is 4 bytes, so "ab:" makes one full group and the last group
// of one byte gives two characters and "==".
std::string TestServer::basicHeader(const std::string& user, const std::string& password) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = user + ":" + password, out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The first byte of a group always exists; the other two are ORed in only when present, and
    // the zero bits left in their place are covered by the padding below.
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return "Authorization: Basic " + out + "\r\n";
}

// Reads the whole log into one string; a log that does not exist yet gives an empty string.
std::string TestServer::logText() const {
  std::ifstream in(logFile());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pool of the shared cluster that every server of this process uses.
static const char kTestPool[] = "stowage-tests";

// With a given cephConf only the pool gets its default and nothing is created. Otherwise the
// shared cluster is used and the test pool is created under a static mutex, so concurrent starts
// create it once. A failed creation leaves poolMade false, so a later start tries again.
bool TestServer::prepareRados(std::string* error) {
  if (!config_.cephConf.empty()) {
    if (config_.pool.empty()) config_.pool = kTestPool;
    return true;
  }
  std::string why;
  testsupport::CephCluster* cluster = testsupport::sharedCephCluster(&why);
  if (!cluster) {
    *error = "the rados engine has no cluster: " + why;
    return false;
  }
  static std::mutex mutex;
  static bool poolMade = false;
  std::lock_guard<std::mutex> lock(mutex);
  if (!poolMade && !cluster->createPool(kTestPool, &why)) {
    *error = std::string("cannot create the pool ") + kTestPool + ": " + why;
    return false;
  }
  poolMade = true;
  config_.cephConf = cluster->conf();
  config_.pool = kTestPool;
  return true;
}

// On the file engine only the root directory names the store. On rados the Ceph options are used,
// and their conf and pool stay empty until start() has run prepareRados().
std::vector<std::string> TestServer::storeArgs() const {
  if (!onRados()) return {"--root", root_};
  return {"--store", "rados",      "--ceph-conf",      config_.cephConf,
          "--pool",  config_.pool, "--ceph-namespace", config_.cephNamespace};
}

bool TestServer::start(std::string* error) {
  // The reason goes to standard error too: many tests only assert start().
  auto failWith = [&](const std::string& text) {
    if (error) *error = text;
    fprintf(stderr, "TestServer: %s\n", text.c_str());
    return false;
  };
  // A running server cannot be started a second time; pid_ is reset by stop(), by kill() or when a
  // child is found to have ended.
  if (pid_ > 0) return failWith("already running");
  if (work_.empty()) return failWith("no work directory");
  if (config_.engine != "file" && config_.engine != "rados")
    return failWith("unknown storage engine for tests: '" + config_.engine + "'");
  std::string why;
  if (onRados() && !prepareRados(&why)) return failWith(why);
  std::string program = config_.program.empty() ? programPath() : config_.program;
  std::string portFile = work_ + "/ports";
  // The old port file is removed so that the wait below only accepts ports written by this run.
  unlink(portFile.c_str());
  std::vector<std::string> args = storeArgs();
  // The program path goes first, as argv[0].
  args.insert(args.begin(), program);
  // dsPort_ and admsPort_ are 0 at the first start, which lets the server choose. After a
  // successful start they hold the ports it used, so a restart asks for the same ones.
  args.insert(args.end(), {"--bind", "127.0.0.1", "--ds-port", std::to_string(dsPort_),
                           "--adms-port", std::to_string(admsPort_), "--port-file", portFile});
  for (const auto& a : config_.archives) {
    args.push_back("--archive");
    args.push_back(a);
  }
  if (!config_.certFile.empty()) {
    args.insert(args.end(), {"--cert", config_.certFile, "--key", config_.keyFile});
  }
  if (config_.noAuth) {
    args.push_back("--no-auth");
  } else {
    std::vector<User> users = config_.users;
    // kUser with the role admin always comes first, then Config::users; addUser runs again for
    // every user at each start, on the same users file.
    users.insert(users.begin(), User{kUser, kPassword, "admin"});
    for (const User& u : users)
      if (!addUser(usersFile(), u, &why)) return failWith(why);
    args.insert(args.end(), {"--users", usersFile()});
  }
  // Extra options come last, after everything this method adds.
  args.insert(args.end(), config_.extraArgs.begin(), config_.extraArgs.end());

  // At most two attempts. A second one happens only when the first child ended before writing its
  // ports after fixed ports had been asked for.
  for (int attempt = 0; attempt < 2; ++attempt) {
    pid_t pid = fork();
    if (pid < 0) return failWith("fork failed");
    if (pid == 0) {
      // In the child, standard output and error go to the log, appended so that the output of
      // earlier starts is kept; when the log cannot be opened they stay inherited.
      int fd = open(logFile().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      std::vector<char*> argv;
      // execv needs char* pointers; they point into the child's own copy of args, which stays
      // valid until the exec.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      // If exec fails the child leaves with status 127 through _exit, so it runs none of the test
      // process's destructors or atexit handlers.
      _exit(127);
    }
    pid_ = pid;
    // A server on rados first connects to its cluster.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(onRados() ? 60 : 20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(portFile);
      std::string key;
      int ds = 0, adms = 0;
      // The port file is read as "<key> <ds> <key> <adms>". Both ports must be positive, so a file
      // that is not yet complete is not accepted, and the loop tries again after 20 ms.
      if (in >> key >> ds >> key >> adms && ds > 0 && adms > 0) {
        dsPort_ = ds;
        admsPort_ = adms;
        return true;
      }
      int status = 0;
      // A child that has already ended is reaped here; this sets pid_ to -1 and ends the wait at
      // once instead of at the deadline.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child still running at the deadline without ports is killed, and the error carries the
    // log.
    if (pid_ > 0) {
      kill();
      return failWith("dsserver did not start in time; log: " + logText());
    }
    // The old ports may be taken by now: let the system choose.
    if (dsPort_ == 0 && admsPort_ == 0) break;
    dsPort_ = admsPort_ = 0;
    // args was built with the old port numbers, so the retry sets both to 0 in place.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--ds-port" || args[i] == "--adms-port") args[i + 1] = "0";
    }
  }
  return failWith("dsserver ended at start; log: " + logText());
}

// Scans the whole port file for "<name> <port>" pairs and returns the port of the first name equal
// to key. Example: with "x 1 y 2", key "y" gives 2. A missing file or key gives 0.
int TestServer::portFromFile(const std::string& key) const {
  std::ifstream in(work_ + "/ports");
  std::string name;
  int port = 0;
  while (in >> name >> port)
    if (name == key) return port;
  return 0;
}

// Changes only an option that is already present with a value after it, at each place it appears;
// an absent option is not added. start() reads extraArgs, so the change takes effect at the next
// start.
void TestServer::setExtraArg(const std::string& option, const std::string& value) {
  std::vector<std::string>& args = config_.extraArgs;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == option) args[i + 1] = value;
}

// Waits for the child without a time limit after SIGTERM. A server ended by a signal or with a
// non-zero status gives false, and pid_ is cleared in every case.
bool TestServer::stop() {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// SIGKILL cannot be caught, so the wait below returns; reaping the child leaves no zombie behind.
void TestServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// One shell command chained with &&, so it stops at the first failing openssl step and system()
// then returns non-zero. Each file is <dir>/<prefix><name>, the certificates are valid for two
// days, and -CAcreateserial writes the serial file used by both signings.
bool makeTestCertificates(const std::string& dir, const std::string& prefix) {
  std::string d = dir + "/" + prefix;
  std::string cmd = "cd '" + dir +
                    "' && "
                    "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" +
                    prefix +
                    "-ca "
                    "-keyout " +
                    d + "ca.key -out " + d +
                    "ca.pem >/dev/null 2>&1 && "
                    "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " +
                    d +
                    "server.key "
                    "-out " +
                    d +
                    "server.csr >/dev/null 2>&1 && "
                    "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > " +
                    d +
                    "ext.cnf && "
                    "openssl x509 -req -in " +
                    d + "server.csr -CA " + d + "ca.pem -CAkey " + d +
                    "ca.key "
                    "-CAcreateserial -days 2 -extfile " +
                    d + "ext.cnf -out " + d +
                    "server.pem >/dev/null 2>&1 && "
                    // A client certificate from the same authority.
                    "openssl req -newkey rsa:2048 -nodes -subj /CN=" +
                    prefix + "-client -keyout " + d + "client.key -out " + d +
                    "client.csr >/dev/null 2>&1 && "
                    "openssl x509 -req -in " +
                    d + "client.csr -CA " + d + "ca.pem -CAkey " + d +
                    "ca.key "
                    "-CAcreateserial -days 2 -out " +
                    d + "client.pem >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// Binding to `source` before connecting makes the server see that address as the peer; port 0 in
// `from` lets the system pick the local port. Any failure closes the socket and gives -1.
int connectFrom(const std::string& source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Equal doc/name pairs give equal bytes within one run of the test program, and a shorter size
// gives a prefix of a longer one. The |1 keeps the seed non-zero, because a xorshift state of zero
// stays zero and would give only zero bytes.
std::string contentFor(const std::string& doc, const std::string& name, size_t size) {
  std::string out(size, '\0');
  uint64_t x = std::hash<std::string>()(doc + "/" + name) | 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Each byte is the low 8 bits of the state after one xorshift step.
    out[i] = static_cast<char>(x);
  }
  return out;
}

// Binding to port 0 lets the system choose a free port, which getsockname then reports; the
// backlog is 16. On failure the socket is closed and *port is left as it was.
int listenOnLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Each argument is wrapped in single quotes for the shell, and standard error is merged into the
// captured output. A command that could not be run, or did not exit normally, gives status -1.
ProgramRun runDsserver(const std::vector<std::string>& args) {
  std::string cmd = TestServer::programPath();
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  ProgramRun run;
  FILE* p = popen(cmd.c_str(), "r");
  char buffer[4096];
  size_t n;
  while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0) run.out.append(buffer, n);
  int st = p ? pclose(p) : -1;
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

// Builds "scrub", the server's store options, archive A1 and then the document; an empty docid
// leaves out the document, so the whole archive is given.
ScrubRun runScrub(const TestServer& server, const std::string& docid) {
  std::vector<std::string> args = {"scrub"};
  for (const auto& a : server.storeArgs()) args.push_back(a);
  args.push_back("A1");
  if (!docid.empty()) args.push_back(docid);
  return runDsserver(args);
}

namespace {

// Flips bit 0x10 of the byte `fromEnd` bytes before the end, so 1 is the last byte. A fromEnd of 0
// or one larger than the file, or a file that cannot be opened, fails without changing anything.
bool flipByteOfFile(const std::string& path, size_t fromEnd, std::string* error) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(0, std::ios::end);
  std::streamoff size = f.tellg();
  if (!f || size < static_cast<std::streamoff>(fromEnd) || fromEnd == 0) {
    *error = "cannot change byte -" + std::to_string(fromEnd) + " of " + path;
    return false;
  }
  // For a 10-byte file and fromEnd 3 this is offset 7.
  std::streamoff at = size - static_cast<std::streamoff>(fromEnd);
  char c = 0;
  f.seekg(at);
  f.get(c);
  c ^= 0x10;
  f.seekp(at);
  f.put(c);
  // The flush writes the byte out, so the check below also catches a failed write.
  f.flush();
  if (!f) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

// Runs the rados tool on the server's pool, in the namespace `ns`; its
// standard output, or false with *error.
bool runRados(const TestServer& server, const std::string& ns, const std::string& args,
              std::string* out, std::string* error) {
  // The tool's output, standard error included, goes to *out and is appended to *error when the
  // tool fails.
  std::string cmd = "rados --conf '" + server.cephConf() + "' --pool '" + server.pool() +
                    "' --namespace '" + ns + "' " + args + " 2>&1";
  out->clear();
  FILE* p = popen(cmd.c_str(), "r");
  char buffer[4096];
  size_t n;
  while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0) out->append(buffer, n);
  int status = p ? pclose(p) : -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  *error = cmd + " failed: " + *out;
  return false;
}

// On rados the data of an upload lies in the chunk objects
// "u.<upload>.<n>" of the archive's namespace, and the component's record
// (omap value "c.<name>" of the head "d.<docid>") names its uploads.
bool flipByteOnRados(const TestServer& server, const std::string& doc, const std::string& name,
                     size_t fromEnd, std::string* error) {
  // The archive's objects lie in the namespace "<prefix>.A1". The scratch file in the work
  // directory first receives the record value and later each chunk in turn.
  std::string ns = server.cephNamespace() + ".A1";
  std::string work = server.workDir() + "/rados-flip";
  std::string record, objects, ignored;
  if (!runRados(server, ns, "getomapval 'd." + doc + "' 'c." + name + "' '" + work + "'", &ignored,
                error) ||
      !runRados(server, ns, "ls", &objects, error))
    return false;
  std::ifstream in(work, std::ios::binary);
  record.assign(std::istreambuf_iterator<char>(in), {});
  // The chunks of the uploads the record names, in order.
  std::map<size_t, std::string> chunks;
  std::set<std::string> uploads;
  std::istringstream lines(objects);
  for (std::string object; std::getline(lines, object);) {
    size_t dot = object.rfind('.');
    // Only names that begin with "u." and have a later dot count. The upload is the text between
    // "u." and the last dot: "u.x1.3" gives upload "x1" and chunk 3.
    if (object.compare(0, 2, "u.") != 0 || dot <= 2) continue;
    std::string upload = object.substr(2, dot - 2);
    // An upload counts when its name appears anywhere in the record's bytes.
    if (record.find(upload) == std::string::npos) continue;
    uploads.insert(upload);
    // Chunks are keyed by their number, so the map orders them numerically, not by name.
    chunks[std::stoul(object.substr(dot + 1))] = object;
  }
  // Exactly one matching upload is required; none, or several, fails and the error lists the
  // objects.
  if (uploads.size() != 1) {
    *error = "component " + doc + "/" + name + " has " + std::to_string(uploads.size()) +
             " uploads in namespace " + ns + " (one expected); objects:\n" + objects;
    return false;
  }
  // From the last chunk backwards to the one that holds the byte.
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    if (!runRados(server, ns, "get '" + it->second + "' '" + work + "'", &ignored, error))
      return false;
    size_t size = std::filesystem::file_size(work);
    if (fromEnd <= size) {
      return flipByteOfFile(work, fromEnd, error) &&
             runRados(server, ns, "put '" + it->second + "' '" + work + "'", &ignored, error);
    }
    fromEnd -= size;
  }
  *error = "component " + doc + "/" + name + " is shorter than the byte to change";
  return false;
}

}  // namespace

// Each line of "rados ls" becomes one name, in the tool's order; *names is only cleared once the
// tool has succeeded.
bool radosObjects(const TestServer& server, const std::string& archive,
                  std::vector<std::string>* names, std::string* error) {
  std::string out;
  if (!runRados(server, server.cephNamespace() + "." + archive, "ls", &out, error)) return false;
  names->clear();
  std::istringstream lines(out);
  for (std::string name; std::getline(lines, name);) names->push_back(name);
  return true;
}

// The file engine keeps the component in <root>/archives/A1/<doc>/c_<name>; on rados the byte is
// changed in the chunk object that holds it.
bool changeStoredByte(const TestServer& server, const std::string& doc, const std::string& name,
                      size_t fromEnd, std::string* error) {
  if (!server.onRados())
    return flipByteOfFile(server.root() + "/archives/A1/" + doc + "/c_" + name, fromEnd, error);
  return flipByteOnRados(server, doc, name, fromEnd, error);
}
