// What every transport does unless it says otherwise (see transport.h).
#include "libdsc2/transport.h"

#include "libdsc2/state.h"

int Transport::storeFile(Log& log, const CompWrite& w, const char* file, char*, char*) {
  if (createFile(log, w, file) == 1) return 1;
  if (!lastError().reported)
    DSC_ERROR("cannot create component '%s' of document '%s' of archive '%s': '%s'", w.name,
              w.docid, str(w.archiveId), lastError().text.c_str());
  return 0;
}

int Transport::storeBuffer(Log& log, const CompWrite& w, const char* buffer, int length) {
  if (createBuffer(log, w, buffer, length) == 1) return 1;
  if (!lastError().reported)
    DSC_ERROR("cannot create component '%s' of document '%s' of archive '%s': '%s'", w.name,
              w.docid, str(w.archiveId), lastError().text.c_str());
  return 0;
}
