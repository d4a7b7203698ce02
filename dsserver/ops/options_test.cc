/*
 * Unit tests of parseOptions, run through a helper that starts each parse from default Options.
 * They cover both argument forms, flags that take no value, host names, and both store engines
 * with each refusal message. They also cover a list of refused argument sets and configuration
 * files written to temporary paths: their comment syntax, their order against the command line,
 * and error positions.
 */
#include "dsserver/ops/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace {

// Resetting matters because parseOptions assigns into and appends to the given Options. Without
// it, archives or allowHosts from an earlier case would carry over, and the exact allowHosts check
// after the configuration file would fail.
bool parse(std::vector<std::string> args, Options* o, std::string* error) {
  *o = Options();
  return parseOptions(args, o, error);
}

TEST(Options, CommandLine) {
  Options o;
  std::string error;
  // Mixes "--ds-port=0" with separate-word values; "A2:P2:TIF" checks the three-part archive
  // split.
  ASSERT_TRUE(parse({"--root", "/r", "--ds-port=0", "--adms-port", "4061", "--archive", "A1",
                     "--archive", "A2:P2:TIF", "--test-delay", "3:1:PUT"},
                    &o, &error))
      << error;
  EXPECT_EQ(o.store.root, "/r");
  EXPECT_EQ(o.bind, "127.0.0.1");
  EXPECT_EQ(o.dsPort, 0);
  EXPECT_EQ(o.admsPort, 4061);
  ASSERT_EQ(o.archives.size(), 2u);
  EXPECT_EQ(o.archives[1].pool, "P2");
  EXPECT_EQ(o.archives[1].appType, "TIF");
  ASSERT_EQ(o.rules.size(), 1u);
  EXPECT_EQ(o.rules[0].seconds, 3);
  EXPECT_EQ(o.rules[0].match, "PUT");
}

TEST(Options, AccessOptions) {
  Options o;
  std::string error;
  // --no-auth takes no value: the next word is an option of its own.
  ASSERT_TRUE(parse({"--root", "/r", "--no-auth", "--allow-host", "a.example", "--allow-host=b",
                     "--ds-port", "1"},
                    &o, &error))
      << error;
  EXPECT_TRUE(o.noAuth);
  EXPECT_EQ(o.allowHosts, (std::vector<std::string>{"a.example", "b"}));
  EXPECT_EQ(o.dsPort, 1);
  // ':' refuses "a.example:80" and "[::1]"; hostOfHeader must refuse the others.
  for (const char* bad : {"a.example:80", "", "[::1]", "a b", "x/y"})
    EXPECT_FALSE(parse({"--root", "/r", "--allow-host", bad}, &o, &error)) << bad;

  char path[] = "/tmp/dss-options-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // "no-auth" stands alone on its line, so apply gets no value. The next line's settings must
  // still apply.
  std::ofstream(path) << "users /etc/stowage/dsserver.users\nallow-host c.example\nno-auth\n";
  ASSERT_TRUE(parse({"--root", "/r", "--config", path}, &o, &error)) << error;
  unlink(path);
  EXPECT_EQ(o.usersFile, "/etc/stowage/dsserver.users");
  EXPECT_EQ(o.allowHosts, std::vector<std::string>{"c.example"});
  EXPECT_TRUE(o.noAuth);
}

TEST(Options, Stores) {
  Options o;
  std::string error;
  ASSERT_TRUE(parse({"--store", "rados", "--ceph-conf", "/etc/ceph/ceph.conf", "--pool", "docs",
                     "--ceph-namespace", "prod"},
                    &o, &error))
      << error;
  EXPECT_EQ(o.store.engine, "rados");
  EXPECT_EQ(o.store.cephConf, "/etc/ceph/ceph.conf");
  EXPECT_EQ(o.store.pool, "docs");
  EXPECT_EQ(o.store.cephId, "admin");
  EXPECT_EQ(o.store.cephNamespace, "prod");
  // After the reset the engine is back at its default "file".
  ASSERT_TRUE(parse({"--root", "/r"}, &o, &error)) << error;
  EXPECT_EQ(o.store.engine, "file");
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } refused[] = {
      {{"--store", "rados", "--pool", "p"}, "--store rados needs --ceph-conf FILE"},
      {{"--store", "rados", "--ceph-conf", "c"}, "--store rados needs --pool NAME"},
      {{"--store", "rados", "--ceph-conf", "c", "--pool", "p", "--ceph-id", ""},
       "--ceph-id must not be empty"},
      {{"--store", "tape", "--root", "/r"}, "unknown store 'tape' (file or rados)"},
      {{"--store", "file", "--pool", "p"}, "--root DIR is required"},
  };
  // Each message is the first failure in checkStoreChoice's order, and the test compares it
  // exactly.
  for (const auto& c : refused) {
    EXPECT_FALSE(parse(c.args, &o, &error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

TEST(Options, Refusals) {
  Options o;
  std::string error;
  // {} and {"--ds-port","1"} fail for lack of --root, and {"--root"} fails for lack of a value.
  // "A:P:^" fails on the "^" app type, and "--cert" alone fails for lack of --key.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{},
                                             {"--ds-port", "1"},
                                             {"--root", "/r", "--ds-port", "70000"},
                                             {"--root", "/r", "--archive", "../x"},
                                             {"--root", "/r", "--archive", "A:P:^"},
                                             {"--root", "/r", "--cert", "c"},
                                             {"--root", "/r", "--client-ca", "ca.pem"},
                                             {"--root", "/r", "--header-timeout", "0"},
                                             {"--root", "/r", "--max-per-address", "-3"},
                                             {"--root", "/r", "--min-rate", "fast"},
                                             {"--root", "/r", "--bogus", "1"},
                                             {"--root", "/r", "--test-delay", "x:1:PUT"},
                                             {"--root"}}) {
    EXPECT_FALSE(parse(args, &o, &error)) << (args.empty() ? "" : args[0]);
    EXPECT_FALSE(error.empty());
  }
}

TEST(Options, ConfigurationFile) {
  char path[] = "/tmp/dsserver-config-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The file mixes a comment line, a blank line, a trailing comment and a "--" prefix. --ds-port
  // comes after --config on the command line and must win.
  std::ofstream(path) << "# test\nroot /data/ds\nbind 0.0.0.0\n\narchive A1:P1  # main\n"
                      << "--archive B2\n";
  Options o;
  std::string error;
  ASSERT_TRUE(parse({"--config", path, "--ds-port", "9000"}, &o, &error)) << error;
  EXPECT_EQ(o.store.root, "/data/ds");
  EXPECT_EQ(o.bind, "0.0.0.0");
  EXPECT_EQ(o.dsPort, 9000);
  ASSERT_EQ(o.archives.size(), 2u);
  EXPECT_EQ(o.archives[0].pool, "P1");
  // std::ofstream truncates, so each write replaces the whole file.
  std::ofstream(path) << "store rados\nceph-conf /c\npool docs\nceph-id ds\n";
  ASSERT_TRUE(parse({"--config", path}, &o, &error)) << error;
  EXPECT_EQ(o.store.engine, "rados");
  EXPECT_EQ(o.store.cephId, "ds");
  std::ofstream(path) << "root /r\nwhat ever\n";
  EXPECT_FALSE(parse({"--config", path}, &o, &error));
  EXPECT_NE(error.find(":2:"), std::string::npos) << error;
  unlink(path);
}

}  // namespace
