// Several RPC clients at once against one dsserver, each on connections and
// a session of its own: logons (some refused), documents written and read
// back, appends to one shared document, and logoffs, all interleaved. What
// the server shares between calls (sessions, logons in progress, the store,
// the audit trail, the metrics) must come out whole: every client reads back
// exactly what it wrote, the shared component holds every append once, the
// audit trail verifies and the server still serves. Bounded: a fixed number
// of rounds per client, every call under the client's timeout. Built with
// ThreadSanitizer, a race in the server stops it and fails the test (run
// with TSAN_OPTIONS=suppressions=dsserver/rpc/tsan.supp for libtirpc's own).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libdsrpc/dsrpc.h"
#include "libdsrpc/dsrpc_errors.h"
#include "libdsrpc/testsupport_rpc_server.h"

namespace {

constexpr int kClients = 6;
constexpr int kRounds = 8;

// The handles are made and freed on the test's thread (the client library
// keeps a list of them); only the calls run on the clients' threads.
struct Client {
  DSCLIENT* handle = nullptr;
  std::string failure;  // the first thing that went wrong
};

std::string payload(int client, int round) {
  std::string text = "client " + std::to_string(client) + " round " + std::to_string(round) + ";";
  std::string out;
  while (out.size() < 48 * 1024) out += text;
  return out;
}

bool logon(DSCLIENT* c, int port) {
  int rcPort = 0;
  return connectToServer(c, WCSERVER, port) == 0 &&
         ds_logon(c, RpcTestServer::kUser, RpcTestServer::kPassword, &rcPort) == 0 &&
         connectToServer(c, RCSERVER, rcPort) == 0;
}

void logoff(DSCLIENT* c) {
  ds_logoff(c);
  disconnectFromServer(c, RCSERVER);
  disconnectFromServer(c, WCSERVER);
}

// One client's work; the first failure ends it and is kept.
void work(Client* me, int id, int port, const std::string& shared) {
  auto fail = [&](const std::string& what) {
    me->failure = what + ": " + dsrpcErrorText(me->handle);
  };
  if (!logon(me->handle, port)) return fail("logon");
  for (int round = 0; round < kRounds; ++round) {
    std::string data = payload(id, round), docid;
    int d = 0;
    if (ds_docOpen2(me->handle, "", "A1", DS_CREAT, {}, &d, &docid) != 0) return fail("open");
    if (ds_compWriteBuffer(me->handle, d, "data", "", data.data(), static_cast<int>(data.size()),
                           "text/plain", DS_CREAT) != 0)
      return fail("write");
    if (ds_docClose(me->handle, d, "") != 0) return fail("close");
    std::string back(data.size() + 16, '\0');
    int got = 0;
    if (ds_compReadPart(me->handle, docid.c_str(), "data", -1, 0, static_cast<int>(back.size()),
                        back.data(), &got) != 0)
      return fail("read");
    back.resize(static_cast<size_t>(got));
    if (back != data) return fail("read back other data in " + docid);
    std::string line = std::to_string(id) + ":" + std::to_string(round) + "\n";
    if (ds_appendBuffer(me->handle, shared.c_str(), "log", line.data(),
                        static_cast<int>(line.size()), 0) != 0)
      return fail("append");
    // Sessions come and go while the others work.
    if (round % 3 == 2) {
      logoff(me->handle);
      if (!logon(me->handle, port)) return fail("logon again");
    }
  }
  logoff(me->handle);
}

TEST(RpcParallel, ClientsAtOnceEachGetTheirOwnAndShareTheStore) {
  RpcTestServer server;
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  DSCLIENT* setup = server.logon(RpcTestServer::kUser, RpcTestServer::kPassword, &error);
  ASSERT_NE(setup, nullptr) << error;
  std::string shared;
  int d = 0;
  ASSERT_EQ(ds_docOpen2(setup, "", "A1", DS_CREAT, {}, &d, &shared), 0) << dsrpcErrorText(setup);
  ASSERT_EQ(ds_compWriteBuffer(setup, d, "log", "", "start\n", 6, "text/plain", DS_CREAT), 0);
  ASSERT_EQ(ds_docClose(setup, d, ""), 0);

  std::vector<Client> clients(kClients);
  for (auto& c : clients) ASSERT_EQ(getDSCLIENT(&c.handle, "127.0.0.1"), 0);
  // Refused logons beside them: each is answered late and must not hold
  // up the others, nor leave a logon in progress behind.
  std::vector<DSCLIENT*> refused(2);
  for (auto& r : refused) ASSERT_EQ(getDSCLIENT(&r, "127.0.0.1"), 0);
  std::atomic<int> refusedOk{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back(work, &clients[i], i, server.rpcPort(), shared);
  for (size_t i = 0; i < refused.size(); ++i)
    threads.emplace_back([&, i] {
      int rcPort = 0;
      std::string user = "nobody" + std::to_string(i);
      if (connectToServer(refused[i], WCSERVER, server.rpcPort()) == 0 &&
          ds_logon(refused[i], user.c_str(), "wrong", &rcPort) != 0 &&
          dsrpcErrorNo(refused[i]) == DSRPC_ERR_LOGON)
        ++refusedOk;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(clients[i].failure, "") << "client " << i;
    closeDSCLIENT(clients[i].handle);
  }
  for (auto* r : refused) closeDSCLIENT(r);
  EXPECT_EQ(refusedOk, static_cast<int>(refused.size()));

  // Every append is there, whole and once.
  std::string log(64 * 1024, '\0');
  int got = 0;
  ASSERT_EQ(ds_compReadPart(setup, shared.c_str(), "log", -1, 0, static_cast<int>(log.size()),
                            log.data(), &got),
            0)
      << dsrpcErrorText(setup);
  log.resize(static_cast<size_t>(got));
  std::multiset<std::string> lines;
  for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
    lines.insert(log.substr(at, end - at));
  EXPECT_EQ(lines.size(), static_cast<size_t>(kClients * kRounds + 1)) << log;
  for (int i = 0; i < kClients; ++i)
    for (int r = 0; r < kRounds; ++r)
      EXPECT_EQ(lines.count(std::to_string(i) + ":" + std::to_string(r)), 1u) << i << ":" << r;
  std::string version;
  EXPECT_EQ(ds_versionR(setup, &version), 0);
  closeDSCLIENT(setup);

  // The audit records of the changes made at once form one whole chain.
  std::vector<std::string> args = {"audit", "verify"};
  for (const auto& a : server.server().storeArgs()) args.push_back(a);
  ProgramRun verify = runDsserver(args);
  EXPECT_EQ(verify.status, 0) << verify.out;
}

}  // namespace
