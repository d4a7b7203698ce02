// The meta document calls above the transports, over the in-memory
// transport: bad arguments stop before the transport and give up the member
// being filled. How the RPC transport composes meta documents:
// rpc_transport_meta_test.cc; over HTTP the library does (http_e2e_test.cc).
#include <string>

#include <gtest/gtest.h>

#include "libdsc2/testsupport_fixture.h"

namespace {

using dsctest::FakeTest;

TEST_F(FakeTest, BadMemberCallsGiveUpTheMember) {
  char given[64] = "X";
  EXPECT_EQ(0, dscMtaOpenDoc(given, "A1", "T"));
  EXPECT_STREQ("wrong function parameter: docid='X' archiv_id='A1' type='T'", dscErrorText);
  EXPECT_TRUE(fake_->calls.empty());

  EXPECT_EQ(0, dscMtaCpComp("A1", "", "data", "T", nullptr, ""));
  EXPECT_STREQ("wrong function parameter: file='NULL'", dscErrorText);
  EXPECT_EQ(0, dscMtaAppendBuffer(nullptr, 3));
  EXPECT_STREQ("wrong function parameter: length=3", dscErrorText);
  EXPECT_EQ(0, dscMtaAppendBuffer("abc", -1));
  EXPECT_EQ((std::vector<std::string>{"mtaGiveUp", "mtaGiveUp", "mtaGiveUp"}), fake_->calls);

  // An empty buffer is no error.
  EXPECT_EQ(1, dscMtaAppendBuffer(nullptr, 0));
}

}  // namespace
