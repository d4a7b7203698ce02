// Answers the commands of the administration service.
#ifndef STOWAGE_DSSERVER_ADMS_H_
#define STOWAGE_DSSERVER_ADMS_H_

#include <string>
#include <vector>

#include "dsserver/store/store.h"

class Adms {
 public:
  // hostName: the DS host named in the archive lists.
  Adms(std::vector<ArchiveConfig> archives, std::string hostName);
  // The answer text; *status 0 on success, 34 for an unknown command, 1 for
  // a malformed one.
  std::string answer(const std::string& command, int* status) const;

  static constexpr int kVersion = 3;
  static constexpr int kUnknownCommand = 34;
  // Largest piece of a table that one "tbl_read" answer carries.
  static constexpr size_t kPageSize = 512;

 private:
  std::string archiveList() const;   // seven words per line
  std::string archiveTable() const;  // four words per line
  std::vector<ArchiveConfig> archives_;
  std::string hostName_;
};

#endif  // STOWAGE_DSSERVER_ADMS_H_
