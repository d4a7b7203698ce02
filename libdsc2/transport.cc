// What every transport does unless it says otherwise (see transport.h).
#include "libdsc2/transport.h"

#include "libdsc2/state.h"

namespace {

// A reported error was already set and logged, so only an unreported one is reported here; 0 is
// returned either way.
int createFailed(Log& log, const CompWrite& w, const TransportError& error) {
  if (!error.reported)
    DSC_ERROR("cannot create component '%s' of document '%s' of archive '%s': '%s'", w.name,
              w.docid, str(w.archiveId), error.text.c_str());
  return 0;
}

}  // namespace

// One create, no retry, so the first and second buffers are never written.
int Transport::storeFile(Log& log, const CompWrite& w, const char* file, char*, char*) {
  TransportError error;
  return createFile(log, w, file, &error) ? 1 : createFailed(log, w, error);
}

int Transport::storeBuffer(Log& log, const CompWrite& w, const char* buffer, int length) {
  TransportError error;
  return createBuffer(log, w, buffer, length, &error) ? 1 : createFailed(log, w, error);
}
