/*
 * Unit tests of Adms::answer, with no server involved. They check that the version follows the
 * last brace, that empty values are marked in both line formats, and that tbl_read pages join back
 * into the whole table. They also check the status given for empty, malformed, unknown and
 * empty-R/3 commands.
 */
#include "dsserver/front/admin_commands.h"

#include <gtest/gtest.h>

namespace {

TEST(Adms, ServerInfoCarriesVersionBehindLastBrace) {
  Adms adms({}, "h");
  int status = -1;
  std::string info = adms.answer("cf_get_server_info", &status);
  EXPECT_EQ(status, 0);
  // Only the text after the final '}' is compared, so the braced name and description may change
  // freely.
  EXPECT_EQ(info.substr(info.rfind('}') + 1), "3");
}

TEST(Adms, ArchiveListsMarkEmptyValues) {
  // The three archives cover a pool with no type, a pool with a type, and neither.
  Adms adms({{"A1", "P1", ""}, {"A1", "P2", "TIF"}, {"B2", "", ""}}, "dshost");
  int status = -1;
  EXPECT_EQ(adms.answer("cf_get_archive_list1", &status),
            "dshost A1 P1 * ^ ^ ^\ndshost A1 P2 TIF ^ ^ ^\ndshost B2 ^ * ^ ^ ^\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(adms.answer("tbl_read -raw archive 0", &status),
            "-1 dshost A1 P1 *\ndshost A1 P2 TIF\ndshost B2 ^ *\n");
}

TEST(Adms, TablePagesJoinToTheWholeTable) {
  std::vector<ArchiveConfig> archives;
  // The 100 ids run from A0 to A99, so the lines differ in length by one byte.
  for (int i = 0; i < 100; ++i) archives.push_back({"A" + std::to_string(i), "POOL", ""});
  Adms adms(archives, "host");
  int status = -1;
  std::string whole, position = "0";
  int pages = 0;
  while (position != "-1") {
    std::string answer = adms.answer("tbl_read -raw archive " + position, &status);
    ASSERT_EQ(status, 0);
    size_t blank = answer.find(' ');
    position = answer.substr(0, blank);
    std::string piece = answer.substr(blank + 1);
    EXPECT_LE(piece.size(), Adms::kPageSize);
    EXPECT_EQ(piece.back(), '\n');  // whole lines
    whole += piece;
    // Stops the test if the "-1" end mark never comes back.
    ASSERT_LT(++pages, 1000);
  }
  // The table holds 1590 bytes, more than three pages of 512 can carry.
  EXPECT_GT(pages, 1);
  // One 16-byte line per archive, less one byte for each of the ten one-digit ids A0 to A9.
  EXPECT_EQ(whole.size(), 100 * std::string("host A00 POOL *\n").size() - 10);
}

TEST(Adms, RefusalsCarryAStatus) {
  Adms adms({}, "h");
  struct Case {
    const char* command;
    int status;
  } cases[] = {{"", 1},
               {"tbl_read -raw archive -5", 1},
               {"tbl_read -raw archive 99999", 1},
               {"tbl_read -raw other 0", 1},
               {"tbl_read archive 0", 1},
               {"frobnicate", Adms::kUnknownCommand},
               {"cf_get_r3_system_list", 0},
               {"cf_get_r3_gateway_config D1 10", 0},
               {"cf_get_archive_r3_config1 A1", 0},
               {"tbl_read -raw archive 0", 0}};
  for (const auto& c : cases) {
    int status = -1;
    adms.answer(c.command, &status);
    EXPECT_EQ(status, c.status) << c.command;
  }
}

}  // namespace
