// What operators ask of an archive beyond documents and components: a
// listing of its documents, retention and lock, and what kind of failure
// the last one was.
#include <string.h>

#include "libdsc2/dsc.h"
#include "libdsc2/state.h"

// The default for transports that cannot list: it records an error and returns 0, so only
// overriding transports offer listings.
int Transport::listDocs(Log& log, const char*, const char*, const DscListFilter&, int,
                        std::vector<DscListedDoc>*, std::string*) {
  DSC_ERROR("listing the documents of an archive is not offered by this transport");
  return 0;
}

int Transport::retentionLock(Log& log, const char*, const char*, const char*, int64_t*, int*) {
  DSC_ERROR("retention and lock are not offered by this transport");
  return 0;
}

int dscListDocs(const char* archiv_id, const char* after, const DscListFilter& filter, int limit,
                std::vector<DscListedDoc>* docs, std::string* next) {
  LOG_SCOPE("dsc", "dscListDocs");
  log.msg(__LINE__, 9, "par:(archiv_id='%s',after='%s',limit=%d)", str(archiv_id), str(after),
          limit);
  // limit must lie in 1..1000, and the docs and next outputs must be given. A null `after` is
  // passed on as "" below.
  if (!archiv_id || !docs || !next || limit < 1 || limit > 1000) {
    DSC_ERROR("wrong function parameter: archiv_id='%s' limit=%d", str(archiv_id), limit);
    return 0;
  }
  return transport().listDocs(log, archiv_id, after ? after : "", filter, limit, docs, next);
}

// Every pointer must be non-null; the answer itself comes from the transport's retentionLock,
// whose default fails with 0.
int dscGetRetentionLock(const char* docid, const char* archiv_id, const char* name,
                        int64_t* retain_until, int* locked) {
  LOG_SCOPE("dsc", "dscGetRetentionLock");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',name='%s')", str(docid), str(archiv_id),
          str(name));
  if (!docid || !archiv_id || !name || !retain_until || !locked) {
    DSC_ERROR("wrong function parameter: docid='%s' archiv_id='%s' name='%s'", str(docid),
              str(archiv_id), str(name));
    return 0;
  }
  return transport().retentionLock(log, docid, archiv_id, name, retain_until, locked);
}

// With no transport set, the last failure counts as DSC_FAIL_OTHER.
int dscFailureKind() { return dsc.transport ? dsc.transport->failureKind() : DSC_FAIL_OTHER; }
