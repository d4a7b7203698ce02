// The CRC-32 of an uploaded file, taken from the reads that send it, against
// a real dsserver on loopback.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "dsserver/testing/testsupport_server.h"
#include "libbase/testsupport_files.h"
#include "libdsh/dsh.h"

namespace {

// Turns a string allocated by libdsh into a std::string and frees it with dshFree. Null becomes
// "<null>", so streaming a missing error message into an assertion never dereferences null.
std::string take(char* text) {
  std::string s = text ? text : "<null>";
  dshFree(text);
  return s;
}

// Reference CRC-32 from zlib, started from 0 and taken over the whole buffer. The expected value
// therefore does not depend on how libdsh splits the upload.
uint32_t zlibCrc(const std::string& data) {
  return static_cast<uint32_t>(
      crc32_z(0L, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

TEST(DshCrc, TakenFromTheSentDataOnlyWhenAskedForAndOnlyForAStoredFile) {
  TestServer server;
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  DshHandle* h =
      dshOpen("127.0.0.1", nullptr, server.admsPort(), server.dsPort(), "http", 0, "libdsc2");
  ASSERT_NE(h, nullptr);
  dshSetCredentials(h, TestServer::kUser, TestServer::kPassword);
  std::string doc = take(dshDsReserveDocId(h, "A1", ""));
  std::string file = server.workDir() + "/in";
  // Several upload blocks and an odd tail.
  std::string data;
  // 3 * 1024 * 1024 + 7 = 3,145,735 bytes.
  for (int i = 0; i < 3 * 1024 * 1024 + 7; ++i) data += static_cast<char>((i * 131) ^ (i >> 9));
  testsupport::writeFile(file, data);
  uint32_t crc = 1;

  // Not asked for: none.
  ASSERT_EQ(dshDsCreateFile3(h, "A1", doc.c_str(), "plain", "t", file.c_str(), "", "", "", "", ""),
            1)
      << take(dshGetLastError(h));
  EXPECT_EQ(dshGetLastCrc32(h, &crc), 0);

  dshSetUploadCrc32(h, 1);
  ASSERT_EQ(dshDsCreateFile3(h, "A1", doc.c_str(), "data", "t", file.c_str(), "", "", "", "", ""),
            1)
      << take(dshGetLastError(h));
  ASSERT_EQ(dshGetLastCrc32(h, &crc), 1);
  EXPECT_EQ(crc, zlibCrc(data));
  // A refused upload, and data from a buffer, give none.
  EXPECT_EQ(dshDsCreateFile3(h, "A1", doc.c_str(), "data", "t", file.c_str(), "", "", "", "", ""),
            0);
  // The second "data" create was refused (it returned 0), and that refusal also cleared the CRC-32
  // of the earlier upload.
  EXPECT_EQ(dshGetLastCrc32(h, &crc), 0);
  // Stored from the file first, so the buffer upload after it shows that a CRC-32 available before
  // is cleared.
  ASSERT_EQ(dshDsCreateFile3(h, "A1", doc.c_str(), "small", "t", file.c_str(), "", "", "", "", ""),
            1);
  ASSERT_EQ(dshDsCreate(h, "A1", doc.c_str(), "buffer", "t", "abc", 3, ""), 1)
      << take(dshGetLastError(h));
  EXPECT_EQ(dshGetLastCrc32(h, &crc), 0);
  // An empty file.
  testsupport::writeFile(file, "");
  ASSERT_EQ(dshDsCreateFile3(h, "A1", doc.c_str(), "empty", "t", file.c_str(), "", "", "", "", ""),
            1);
  ASSERT_EQ(dshGetLastCrc32(h, &crc), 1);
  // The CRC-32 of zero bytes is 0, and it still counts as a value that was taken.
  EXPECT_EQ(crc, 0u);
  dshSetUploadCrc32(h, 0);
  testsupport::writeFile(file, "x");
  ASSERT_EQ(dshDsCreateFile3(h, "A1", doc.c_str(), "off", "t", file.c_str(), "", "", "", "", ""),
            1);
  EXPECT_EQ(dshGetLastCrc32(h, &crc), 0);
  dshClose(h);
}

}  // namespace
