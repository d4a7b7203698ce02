/*
 * Answers the text commands of the administration service from the archive list given at
 * construction. answer splits a command into whitespace-separated words, chooses the reply by the
 * first word and the word count, and sets *status next to the returned text. Archives are written
 * in two line formats: seven words per line for the archive list and four for the table. In both,
 * "^" stands for an empty pool and "*" for an empty application type. tbl_read hands out the
 * four-word table in pages of whole lines, each prefixed with the offset to ask for next, or -1
 * after the last page.
 */
#include "dsserver/front/admin_commands.h"

#include <sstream>

#include "libdswire/wire.h"

namespace {

// Empty values become "^" so every line keeps a fixed number of space-separated words.
std::string orMark(const std::string& value) { return value.empty() ? "^" : value; }

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

}  // namespace

Adms::Adms(std::vector<ArchiveConfig> archives, std::string hostName)
    : archives_(std::move(archives)), hostName_(std::move(hostName)) {
  // Falls back to "localhost" so the first word of each line is never empty.
  if (hostName_.empty()) hostName_ = "localhost";
}

std::string Adms::archiveList() const {
  std::string out;
  for (const auto& a : archives_)
    out += hostName_ + " " + a.id + " " + orMark(a.pool) + " " +
           (a.appType.empty() ? "*" : a.appType) + " ^ ^ ^\n";
  return out;
}

std::string Adms::archiveTable() const {
  std::string out;
  for (const auto& a : archives_)
    out += hostName_ + " " + a.id + " " + orMark(a.pool) + " " +
           (a.appType.empty() ? "*" : a.appType) + "\n";
  return out;
}

std::string Adms::answer(const std::string& command, int* status) const {
  std::vector<std::string> w = words(command);
  *status = 0;
  // A command of only spaces also gives no words and lands here.
  if (w.empty()) {
    *status = 1;
    return "empty command";
  }
  const std::string& name = w[0];
  if (name == "cf_get_server_info" && w.size() == 1)
    return "{dsserver}{stowage reference archive server}" + std::to_string(kVersion);
  if (name == "cf_get_archive_list1" && w.size() == 1) return archiveList();
  if (name == "tbl_read") {
    if (w.size() != 4 || w[1] != "-raw") {
      *status = 1;
      return "usage: tbl_read -raw TABLE POSITION";
    }
    int64_t position = 0;
    if (!wire::parseInt64(w[3], &position) || position < 0) {
      *status = 1;
      return "bad position '" + w[3] + "'";
    }
    if (w[2] != "archive") {
      *status = 1;
      return "unknown table '" + w[2] + "'";
    }
    std::string table = archiveTable();
    // A position equal to the table size is allowed and yields an empty page. Example: with no
    // archives the table is empty, so "tbl_read -raw archive 0" skips the loop and answers "-1 "
    // with status 0.
    if (static_cast<size_t>(position) > table.size()) {
      *status = 1;
      return "position " + w[3] + " beyond the end of the table";
    }
    // Whole lines up to the page size (at least one line).
    size_t start = static_cast<size_t>(position);
    size_t end = start;
    while (end < table.size()) {
      size_t nl = table.find('\n', end);
      size_t next = nl == std::string::npos ? table.size() : nl + 1;
      // The first line is always taken, even one longer than kPageSize, so each call makes
      // progress. After that, the loop stops before a line that would push the piece past
      // kPageSize. Example: ten 15-byte lines and twenty-two 16-byte lines make 502 bytes, and a
      // 23rd line would make 518, so the answer starts with "502".
      if (end > start && next - start > kPageSize) break;
      end = next;
    }
    // "-1" tells the caller there is no further page.
    std::string next = end >= table.size() ? "-1" : std::to_string(end);
    return next + " " + table.substr(start, end - start);
  }
  // R/3 configuration: none is kept here, so every list is empty.
  if ((name == "cf_get_r3_system_list" && w.size() == 1) ||
      (name == "cf_get_r3_system_config1" && w.size() == 1) ||
      (name == "cf_get_r3_gateway_config" && w.size() == 3) ||
      (name == "cf_get_archive_r3_config1" && w.size() <= 2) ||
      (name == "am_get_scan_host_list" && w.size() <= 2))
    return "";
  *status = kUnknownCommand;
  return "unknown command '" + name + "'";
}
