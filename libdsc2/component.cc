// Further document and component operations: buffers, block access,
// reading, deleting, status, lock, cache and searches.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "libdsc2/state.h"

namespace {

constexpr int64_t kPiece = 64000;

// Component being written or read block by block.
struct BlockState {
  std::string archiveId;
  std::string docid;
  std::string name;
  int64_t written = 0;  // HTTP: bytes of the component so far
  bool writing = false;
  bool reading = false;
};
BlockState block;

bool params(Log& log, const char* docid, const char* archiv_id,
            const char* name, bool needName) {
  if (docid && archiv_id && (!needName || name)) return true;
  DSC_ERROR("wrong function parameter: docid='%s' archiv_id='%s' name='%s'",
            str(docid), str(archiv_id), str(name));
  return false;
}

bool open(Log& log, const char* archiv_id) {
  if (dsOpen(archiv_id)) return true;
  log.msg(__LINE__, 5, "dsOpen('%s') failed", archiv_id);
  return false;
}

// Opens a document on the current host (create when it does not exist).
int rpcOpenDoc(Log& log, const char* docid, const char* archiv_id) {
  DsHost* h = dsc.current;
  DsDocStatus st;
  int mode = ds_docGetStatus(h->handle, docid, &st) == 0 ? DS_OPEN : DS_CREAT;
  std::string newId;
  std::vector<DsAttribute> none;
  int rc = h->protVersion >= 1
               ? ds_docOpen2(h->handle, docid, archiv_id, mode, none,
                             &h->descriptor, &newId)
               : ds_docOpen(h->handle, docid, archiv_id, mode, none,
                            &h->descriptor, &newId);
  if (rc != 0) {
    DSC_ERROR(
        "can't open document for writing; the call of function "
        "dsDocOpen(<%s>,docid='%s',archiv_id='%s',mode=%d,<type='%s'>,%d,"
        "NULL,0) failed:'%s'",
        h->name, docid, archiv_id, mode, "", 0, dsErr());
    dsClose();
    return 0;
  }
  dscCopy(h->docid, sizeof h->docid, docid);
  return 1;
}

int rpcWriteBufferAndClose(Log& log, const char* archiv_id, const char* name,
                           const char* type, const char* buffer, int length,
                           const char* app_type) {
  DsHost* h = dsc.current;
  char pool[101];
  if (!dsGetPool(archiv_id, app_type, pool)) return 0;
  if (ds_compWriteBuffer(h->handle, h->descriptor, name, pool, buffer, length,
                         str(type), DS_CREAT) != 0) {
    DSC_ERROR(
        "can't write data to component; the call of function "
        "ds_compWriteBuffer(<%s>,doc_descriptor=%d,name='%s',pool='%s',"
        "buffer,len=%d,comp_type='%s',DS_CREAT) failed:'%s'",
        h->name, h->descriptor, name, pool, length, str(type), dsErr());
    dsClose();
    return 0;
  }
  if (ds_docClose(h->handle, h->descriptor, "") != 0) {
    DSC_ERROR(
        "can't close document; calling function "
        "ds_docClose(<%s>,doc_descriptor=%d,'') failed:'%s'",
        h->name, h->descriptor, dsErr());
    dsClose();
    return 0;
  }
  return 1;
}

// Opens `file` for appending (created with mode 0666).
int openTarget(Log& log, const char* file, bool truncate) {
  int flags = O_CREAT | O_RDWR | O_APPEND | (truncate ? O_TRUNC : 0);
  int fd = nfsOpen(file, flags, 0666);
  if (fd < 0)
    DSC_ERROR("cannot open file '%s'; the call of function nfsOpen('%s',..) "
              "failed:'%s'",
              file, file, strerror(errno));
  return fd;
}

int finishTarget(Log& log, int fd, const char* file) {
  if (nfsClose(fd) != 0) {
    DSC_ERROR("cannot write file '%s'; the call of function nfsClose() "
              "failed:'%s'",
              file, strerror(errno));
    return 0;
  }
  return 1;
}

// Reads [offset, offset + length) of a component in pieces and appends
// them to `fd`.
int readPieces(Log& log, const char* docid, const char* archiv_id,
               const char* name, int64_t offset, int64_t length, int fd,
               const char* file) {
  std::vector<char> buf(static_cast<size_t>(kPiece));
  int64_t done = 0;
  while (done < length) {
    int64_t want = std::min(kPiece, length - done);
    int64_t got = 0;
    if (dsc.http) {
      if (!dshDsGetPart2(dsc.handle, archiv_id, docid, name, offset + done,
                         want, buf.data(), &got) ||
          got != want) {
        DSC_ERROR(
            "cannot read %lld bytes at offset %lld of component '%s' of "
            "document '%s' of archive '%s'; the call of function "
            "dshDsGetPart2() failed: '%s'",
            static_cast<long long>(want), static_cast<long long>(offset + done),
            name, docid, archiv_id,
            got != want && got >= 0 ? "short read" : dshError().c_str());
        return 0;
      }
    } else {
      DsHost* h = dsc.current;
      int n = 0;
      if (ds_compReadPart(h->handle, docid, name, -1, offset + done,
                          static_cast<int>(want), buf.data(), &n) != 0 ||
          n != want) {
        DSC_ERROR(
            "can't read a part from component; the call of function "
            "ds_compReadPart(<%s>,docid='%s','%s',-1,%lld,%d,buffer,&res) "
            "failed:'%s'",
            h->name, docid, name, static_cast<long long>(offset + done),
            static_cast<int>(want), n != want ? "short read" : dsErr());
        dsClose();
        return 0;
      }
      got = n;
    }
    if (nfsWrite(fd, buf.data(), static_cast<size_t>(got)) != got) {
      DSC_ERROR("cannot write file '%s'; the call of function nfsWrite() "
                "failed:'%s'",
                file, strerror(errno));
      return 0;
    }
    done += got;
  }
  return 1;
}

}  // namespace

int dscAddComp(const char* docid, const char* archiv_id, const char* name,
               const char* type, const char* buffer, int length,
               const char* app_type) {
  LOG_SCOPE("dsc", "dscAddComp");
  log.msg(__LINE__, 9,
          "par:(docid='%s',archiv_id='%s',name='%s',type='%s',length=%d,"
          "app_type='%s')",
          str(docid), str(archiv_id), str(name), str(type), length,
          str(app_type));
  if (!params(log, docid, archiv_id, name, true)) return 0;
  if (length < 0 || (!buffer && length > 0)) {
    DSC_ERROR("wrong function parameter: length=%d", length);
    return 0;
  }
  if (dsc.http) {
    DshCompStatus st;
    int exists = dshGetCompStatus(dsc.handle, archiv_id, docid, name, &st, 0) &&
                 strcmp(st.status, "UNKNOWN") != 0;
    int ok = exists ? dshDsUpdate(dsc.handle, archiv_id, docid, name, type,
                                  buffer, length, app_type)
                    : dshDsCreate(dsc.handle, archiv_id, docid, name, type,
                                  buffer, length, app_type);
    if (ok) return 1;
    DSC_ERROR(
        "cannot add component '%s' to document '%s' of archive '%s'; the "
        "call of function %s() failed: '%s'",
        name, docid, archiv_id, exists ? "dshDsUpdate" : "dshDsCreate",
        dshError().c_str());
    return 0;
  }
  if (!open(log, archiv_id) || !rpcOpenDoc(log, docid, archiv_id)) return 0;
  return rpcWriteBufferAndClose(log, archiv_id, name, type, buffer, length,
                                app_type);
}

int dscAppendComp(const char* docid, const char* archiv_id, const char* name,
                  const char* type, const char* buffer, int length,
                  const char* app_type, int create_flag) {
  LOG_SCOPE("dsc", "dscAppendComp");
  log.msg(__LINE__, 9,
          "par:(docid='%s',archiv_id='%s',name='%s',type='%s',length=%d,"
          "app_type='%s',create_flag=%d)",
          str(docid), str(archiv_id), str(name), str(type), length,
          str(app_type), create_flag);
  if (!params(log, docid, archiv_id, name, true)) return 0;
  if (length < 0 || (!buffer && length > 0)) {
    DSC_ERROR("wrong function parameter: length=%d", length);
    return 0;
  }
  if (dsc.http) {
    if (dshDsAppendData(dsc.handle, archiv_id, docid, name, buffer, length))
      return 1;
    if (create_flag && dshGetLastErrno(dsc.handle) == DSH_ERR_NOT_FOUND &&
        dshDsCreate(dsc.handle, archiv_id, docid, name, type, buffer, length,
                    app_type))
      return 1;
    DSC_ERROR(
        "cannot append to component '%s' of document '%s' of archive '%s'; "
        "the call of function dshDsAppendData() failed: '%s'",
        name, docid, archiv_id, dshError().c_str());
    return 0;
  }
  if (!open(log, archiv_id)) return 0;
  DsHost* h = dsc.current;
  if (ds_appendBuffer(h->handle, docid, name, buffer, length, 0) == 0) return 1;
  if (!create_flag || dsErrNo() != DSRPC_NOT_FOUND) {
    DSC_ERROR(
        "can't append buffer to component; the call of function "
        "ds_appendBuffer(<%s>,docName='%s',compName='%s',buffer,length=%d,"
        "fillup=0) failed:'%s'",
        h->name, docid, name, length, dsErr());
    dsClose();
    return 0;
  }
  if (!rpcOpenDoc(log, docid, archiv_id)) return 0;
  return rpcWriteBufferAndClose(log, archiv_id, name, type, buffer, length,
                                app_type);
}

int dscCompCreate(const char* archiv_id, const char* pool, const char* name,
                  const char* type, int64_t size, const char* app_type) {
  LOG_SCOPE("dsc", "dscCompCreate");
  log.msg(__LINE__, 9,
          "par:(archiv_id='%s',pool='%s',name='%s',type='%s',size=%lld,"
          "app_type='%s')",
          str(archiv_id), str(pool), str(name), str(type),
          static_cast<long long>(size), str(app_type));
  if (!archiv_id || !name) {
    DSC_ERROR("wrong function parameter: archiv_id='%s' name='%s'",
              str(archiv_id), str(name));
    return 0;
  }
  block = BlockState();
  if (dsc.http) {
    const char* docid = dsc.openDocid;
    if (!dshDsCreate(dsc.handle, archiv_id, docid, name, type, nullptr, 0,
                     app_type) &&
        (dshRefusedRequest(dshGetLastErrno(dsc.handle)) ||
         !dshDsUpdate(dsc.handle, archiv_id, docid, name, type, nullptr, 0,
                      app_type))) {
      DSC_ERROR(
          "cannot create component '%s' of document '%s' of archive '%s'; "
          "the call of function dshDsCreate() and dshDsUpdate() failed: '%s'",
          name, docid, archiv_id, dshError().c_str());
      return 0;
    }
    block.archiveId = archiv_id;
    block.docid = docid;
    block.name = name;
    block.writing = true;
    return 1;
  }
  DsHost* h = dsc.current;
  if (!h || !h->connected) {
    DSC_ERROR("no document is open; call dscOpenDoc() first");
    return 0;
  }
  char ca_pool[101];
  if (pool && pool[0])
    dscCopy(ca_pool, sizeof ca_pool, pool);
  else if (!dsGetPool(archiv_id, app_type, ca_pool))
    return 0;
  if (ds_compCreat(h->handle, h->descriptor, name, ca_pool, str(type), size) !=
      0) {
    DSC_ERROR(
        "can't create component; the call of function ds_compCreat(<%s>,"
        "doc_descriptor=%d,name='%s',pool='%s',type='%s',size=%lld) "
        "failed:'%s'",
        h->name, h->descriptor, name, ca_pool, str(type),
        static_cast<long long>(size), dsErr());
    dsClose();
    return 0;
  }
  block.writing = true;
  return 1;
}

int dscCompWriteBlock(const char* buf, int len, int64_t offset) {
  LOG_SCOPE("dsc", "dscCompWriteBlock");
  log.msg(__LINE__, 9, "par:(len=%d,offset=%lld)", len,
          static_cast<long long>(offset));
  if (!block.writing || len < 0 || (!buf && len > 0)) {
    DSC_ERROR("wrong function call: no component is open for writing or "
              "len=%d is wrong",
              len);
    return 0;
  }
  if (dsc.http) {
    if (offset != block.written) {
      DSC_ERROR(
          "cannot write at offset %lld of component '%s'; over HTTP a "
          "component can only be appended to (it holds %lld bytes)",
          static_cast<long long>(offset), block.name.c_str(),
          static_cast<long long>(block.written));
      return 0;
    }
    if (!dshDsAppendData(dsc.handle, block.archiveId.c_str(),
                         block.docid.c_str(), block.name.c_str(), buf, len)) {
      DSC_ERROR(
          "cannot write to component '%s'; the call of function "
          "dshDsAppendData() failed: '%s'",
          block.name.c_str(), dshError().c_str());
      return 0;
    }
    block.written += len;
    return 1;
  }
  DsHost* h = dsc.current;
  if (!h || !h->connected || ds_writeBlock(h->handle, buf, len, offset) != 0) {
    DSC_ERROR("can't write block; the call of function ds_writeBlock(<%s>,"
              "buffer,len=%d,offset=%lld) failed:'%s'",
              dsHostName(), len, static_cast<long long>(offset),
              h ? dsErr() : "not connected");
    dsClose();
    return 0;
  }
  return 1;
}

int dscCompClose() {
  LOG_SCOPE("dsc", "dscCompClose");
  bool was = block.writing;
  block.writing = false;
  if (dsc.http) return 1;
  if (!was) return 1;
  DsHost* h = dsc.current;
  if (!h || !h->connected || ds_compCloseW(h->handle) != 0) {
    DSC_ERROR("can't close component; the call of function "
              "ds_compCloseW(<%s>) failed:'%s'",
              dsHostName(), h ? dsErr() : "not connected");
    dsClose();
    return 0;
  }
  return 1;
}

int dscCompOpenRead(const char* docid, const char* archiv_id,
                    const char* name) {
  LOG_SCOPE("dsc", "dscCompOpenRead");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',name='%s')", str(docid),
          str(archiv_id), str(name));
  if (!params(log, docid, archiv_id, name, true)) return 0;
  block = BlockState();
  if (dsc.http) {
    int rc = dshIsComp(dsc.handle, archiv_id, docid, name);
    if (rc != 1) {
      DSC_ERROR(
          "cannot open component '%s' of document '%s' of archive '%s' for "
          "reading; %s: '%s'",
          name, docid, archiv_id,
          rc == 2 ? "there is no such component"
                  : "the call of function dshIsComp() failed",
          rc == 2 ? "" : dshError().c_str());
      return 0;
    }
  } else {
    if (!open(log, archiv_id)) return 0;
    DsHost* h = dsc.current;
    if (ds_compOpen(h->handle, docid, name) != 0) {
      DSC_ERROR("can't open component for reading; the call of function "
                "ds_compOpen(<%s>,docid='%s',name='%s') failed:'%s'",
                h->name, docid, name, dsErr());
      dsClose();
      return 0;
    }
  }
  block.archiveId = archiv_id;
  block.docid = docid;
  block.name = name;
  block.reading = true;
  return 1;
}

int dscCompReadBlock(char* buf, int64_t offset, int len) {
  LOG_SCOPE("dsc", "dscCompReadBlock");
  log.msg(__LINE__, 9, "par:(offset=%lld,len=%d)",
          static_cast<long long>(offset), len);
  if (!block.reading || !buf || len < 0 || offset < 0) {
    DSC_ERROR("wrong function call: no component is open for reading or "
              "len=%d is wrong",
              len);
    return -1;
  }
  if (dsc.http) {
    int64_t got = 0;
    if (!dshDsGetPart2(dsc.handle, block.archiveId.c_str(),
                       block.docid.c_str(), block.name.c_str(), offset, len,
                       buf, &got) ||
        got < 0 || got > len) {
      DSC_ERROR("cannot read component '%s'; the call of function "
                "dshDsGetPart2() failed: '%s'",
                block.name.c_str(), dshError().c_str());
      return -1;
    }
    return static_cast<int>(got);
  }
  DsHost* h = dsc.current;
  int got = 0;
  if (!h || !h->connected ||
      ds_readBlockFromComp(h->handle, buf, offset, len, &got) != 0 || got < 0 ||
      got > len) {
    DSC_ERROR("can't read block; the call of function "
              "ds_readBlockFromComp(<%s>,buffer,offset=%lld,len=%d) "
              "failed:'%s'",
              dsHostName(), static_cast<long long>(offset), len,
              h ? dsErr() : "not connected");
    dsClose();
    return -1;
  }
  return got;
}

int dscCompCloseRead() {
  LOG_SCOPE("dsc", "dscCompCloseRead");
  bool was = block.reading;
  block.reading = false;
  if (dsc.http || !was) return 1;
  DsHost* h = dsc.current;
  if (!h || !h->connected || ds_compCloseR(h->handle) != 0) {
    DSC_ERROR("can't close component; the call of function "
              "ds_compCloseR(<%s>) failed:'%s'",
              dsHostName(), h ? dsErr() : "not connected");
    dsClose();
    return 0;
  }
  return 1;
}

int dscReadComp(const char* docid, const char* archiv_id, const char* name,
                const char* file) {
  LOG_SCOPE("dsc", "dscReadComp");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',name='%s',file='%s')",
          str(docid), str(archiv_id), str(name), str(file));
  if (!params(log, docid, archiv_id, name, true) || !file) {
    if (!file) DSC_ERROR("wrong function parameter: file='NULL'");
    return 0;
  }
  if (dsc.http) {
    if (dshDsGetFile(dsc.handle, archiv_id, docid, name, file)) return 1;
    std::string why = dshError();
    DshCompStatus st;
    if (dshGetCompStatus(dsc.handle, archiv_id, docid, name, &st, 0) &&
        strcmp(st.status, "UNKNOWN") == 0) {
      DSC_ERROR("component '%s' of document '%s' of archive '%s' not found",
                name, docid, archiv_id);
      return 2;
    }
    DSC_ERROR(
        "cannot read component '%s' of document '%s' of archive '%s' into "
        "file '%s'; the call of function dshDsGetFile() failed: '%s'",
        name, docid, archiv_id, file, why.c_str());
    return 0;
  }
  if (!open(log, archiv_id)) return 0;
  if (mtaIs(docid) && dscIsComp(docid, archiv_id, name) == 2) {
    int64_t offset = 0, length = 0;
    char base[41];
    if (!mtaGetOffsetLength(docid, &offset, &length) ||
        !mtaGetBaseDocid(docid, base))
      return 0;
    log.msg(__LINE__, 8,
            "document '%s' found in component META_DOCUMENT at offset=%lld "
            "length=%lld",
            docid, static_cast<long long>(offset),
            static_cast<long long>(length));
    // Written beside the target and renamed when whole, so that a failed
    // read leaves no truncated file behind.
    std::string part = std::string(file) + ".part";
    int fd = openTarget(log, part.c_str(), true);
    if (fd < 0) return 0;
    if (!readPieces(log, base, archiv_id, "META_DOCUMENT", offset, length, fd,
                    file)) {
      nfsClose(fd);
      unlink(part.c_str());
      return 0;
    }
    if (!finishTarget(log, fd, file)) {
      unlink(part.c_str());
      return 0;
    }
    if (rename(part.c_str(), file) != 0) {
      DSC_ERROR("cannot rename '%s' to '%s': %s", part.c_str(), file,
                strerror(errno));
      unlink(part.c_str());
      return 0;
    }
    return 1;
  }
  DsHost* h = dsc.current;
  if (dsn_compRead(h->handle, docid, name, file) != 0) {
    if (dsErrNo() == DSRPC_NOT_FOUND) {
      DSC_ERROR("component '%s' of document '%s' of archive '%s' not found",
                name, docid, archiv_id);
      return 2;
    }
    DSC_ERROR("can't read component; the call of function "
              "dsn_compRead(<%s>,docid='%s',name='%s',file='%s') failed:'%s'",
              h->name, docid, name, file, dsErr());
    dsClose();
    return 0;
  }
  return 1;
}

int dscReadPartComp(const char* docid, const char* archiv_id, const char* name,
                    int64_t offset, int64_t length, const char* file) {
  LOG_SCOPE("dsc", "dscReadPartComp");
  log.msg(__LINE__, 9,
          "par:(docid='%s',archiv_id='%s',name='%s',offset=%lld,length=%lld,"
          "file='%s')",
          str(docid), str(archiv_id), str(name), static_cast<long long>(offset),
          static_cast<long long>(length), str(file));
  if (!params(log, docid, archiv_id, name, true) || !file || offset < 0 ||
      length < 0) {
    DSC_ERROR("wrong function parameter: file='%s' offset=%lld length=%lld",
              str(file), static_cast<long long>(offset),
              static_cast<long long>(length));
    return 0;
  }
  if (!dsc.http && !open(log, archiv_id)) return 0;
  // On RPC a member's bytes lie in META_DOCUMENT of its meta document.
  char base[41];
  const char* readDoc = docid;
  const char* readName = name;
  if (!dsc.http && mtaIs(docid) && dscIsComp(docid, archiv_id, name) == 2) {
    int64_t memberOffset = 0, memberLength = 0;
    if (!mtaGetOffsetLength(docid, &memberOffset, &memberLength) ||
        !mtaGetBaseDocid(docid, base))
      return 0;
    if (offset > memberLength || length > memberLength - offset) {
      DSC_ERROR("cannot read %lld bytes at offset %lld of document '%s'; it "
                "holds %lld bytes",
                static_cast<long long>(length), static_cast<long long>(offset),
                docid, static_cast<long long>(memberLength));
      return 0;
    }
    offset += memberOffset;
    readDoc = base;
    readName = "META_DOCUMENT";
  }
  int fd = openTarget(log, file, false);
  if (fd < 0) return 0;
  if (!readPieces(log, readDoc, archiv_id, readName, offset, length, fd, file)) {
    nfsClose(fd);
    return 0;
  }
  return finishTarget(log, fd, file);
}

namespace {

int deleteIt(Log& log, const char* docid, const char* archiv_id,
             const char* name) {
  if (dsc.http) {
    if (dshDsDelete(dsc.handle, archiv_id, docid, name)) return 1;
    DSC_ERROR(
        "cannot delete %s '%s' of document '%s' of archive '%s'; the call of "
        "function dshDsDelete() failed: '%s'",
        name && name[0] ? "component" : "document", str(name), docid,
        archiv_id, dshError().c_str());
    return 0;
  }
  if (!open(log, archiv_id)) return 0;
  DsHost* h = dsc.current;
  if (ds_delete(h->handle, docid, name ? name : "") != 0) {
    DSC_ERROR("can't delete; the call of function ds_delete(<%s>,docid='%s',"
              "name='%s') failed:'%s'",
              h->name, docid, str(name), dsErr());
    dsClose();
    return 0;
  }
  return 1;
}

}  // namespace

int dscDelComp(const char* docid, const char* archiv_id, const char* name) {
  LOG_SCOPE("dsc", "dscDelComp");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',name='%s')", str(docid),
          str(archiv_id), str(name));
  if (!params(log, docid, archiv_id, name, true)) return 0;
  if (!name[0]) {
    DSC_ERROR("wrong function parameter: the component name is empty");
    return 0;
  }
  return deleteIt(log, docid, archiv_id, name);
}

int dscDelDoc(const char* docid, const char* archiv_id) {
  LOG_SCOPE("dsc", "dscDelDoc");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s')", str(docid),
          str(archiv_id));
  if (!params(log, docid, archiv_id, nullptr, false)) return 0;
  return deleteIt(log, docid, archiv_id, "");
}

int dscGetStatus(const char* docid, const char* archiv_id, char* status,
                 char* type, char* date, char* time, int utc_flag) {
  LOG_SCOPE("dsc", "dscGetStatus");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',utc_flag=%d)",
          str(docid), str(archiv_id), utc_flag);
  if (status) dscCopy(status, DSC_STATUS_SIZE, "UNKNOWN");
  if (type) type[0] = '\0';
  if (date) date[0] = '\0';
  if (time) time[0] = '\0';
  if (!params(log, docid, archiv_id, nullptr, false)) return 0;
  if (dsc.http) {
    DshDocStatus st;
    if (!dshGetDocStatus(dsc.handle, archiv_id, docid, &st, utc_flag)) {
      DSC_ERROR("cannot get status of document '%s' of archive '%s'; the "
                "call of function dshGetDocStatus() failed: '%s'",
                docid, archiv_id, dshError().c_str());
      if (status) dscCopy(status, DSC_STATUS_SIZE, "ERROR");
      return 0;
    }
    if (status) dscCopy(status, DSC_STATUS_SIZE, st.status);
    if (type) dscCopy(type, DSC_TYPE_SIZE, st.type);
    if (date) dscCopy(date, DSC_DATE_SIZE, st.date);
    if (time) dscCopy(time, DSC_TIME_SIZE, st.time);
    return 1;
  }
  if (!open(log, archiv_id)) {
    if (status) dscCopy(status, DSC_STATUS_SIZE, "ERROR");
    return 0;
  }
  DsHost* h = dsc.current;
  DsDocStatus st;
  if (ds_docGetStatus(h->handle, docid, &st) != 0) {
    if (dsErrNo() == DSRPC_NOT_FOUND) {
      if (mtaIs(docid)) return mtaGetStatus(docid, status, type, date, time, utc_flag);
      return 1;
    }
    DSC_ERROR("can't get status information for document from archive; the "
              "call of function ds_docGetStatus(<%s>,docid='%s',&doc_status) "
              "failed:'%s'",
              h->name, docid, dsErr());
    if (status) dscCopy(status, DSC_STATUS_SIZE, "ERROR");
    dsClose();
    return 0;
  }
  std::vector<DsAttribute> attrs;
  if (ds_getAttributes(h->handle, docid, &attrs) != 0) {
    DSC_ERROR("can't get attributes of document; the call of function "
              "ds_getAttributes(<%s>,docid='%s') failed:'%s'",
              h->name, docid, dsErr());
    if (status) dscCopy(status, DSC_STATUS_SIZE, "ERROR");
    dsClose();
    return 0;
  }
  for (const DsAttribute& a : attrs)
    if (a.name == "TYPE" && type) dscCopy(type, DSC_TYPE_SIZE, a.value.c_str());
  const char* s = (st.flags & 0x20)    ? "PREPARED"
                  : (st.flags & 0x100) ? "OFFLINE"
                                       : "ONLINE";
  if (status) dscCopy(status, DSC_STATUS_SIZE, s);
  dscFormatDateTime(st.created, utc_flag, date, time);
  return 1;
}

int dscGetCompInfo(const char* docid, const char* archiv_id, const char* name,
                   char* type, int64_t* size, char* date, char* time,
                   int utc_flag) {
  LOG_SCOPE("dsc", "dscGetCompInfo");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',name='%s',utc_flag=%d)",
          str(docid), str(archiv_id), str(name), utc_flag);
  if (!params(log, docid, archiv_id, name, true)) return 0;
  if (dsc.http) {
    DshCompStatus st;
    if (!dshGetCompStatus(dsc.handle, archiv_id, docid, name, &st, utc_flag) ||
        strcmp(st.status, "UNKNOWN") == 0) {
      DSC_ERROR("cannot get information of component '%s' of document '%s' "
                "of archive '%s'; the call of function dshGetCompStatus() "
                "failed: '%s'",
                name, docid, archiv_id,
                strcmp(st.status, "UNKNOWN") == 0 ? "no such component"
                                                  : dshError().c_str());
      return 0;
    }
    if (type) dscCopy(type, DSC_TYPE_SIZE, st.compType);
    if (size) *size = st.size;
    if (date) dscCopy(date, DSC_DATE_SIZE, st.date);
    if (time) dscCopy(time, DSC_TIME_SIZE, st.time);
    return 1;
  }
  if (!open(log, archiv_id)) return 0;
  DsHost* h = dsc.current;
  DsCompStatus st;
  if (ds_compGetStatus(h->handle, docid, name, -1, "", &st) != 0) {
    DSC_ERROR("can't get information of component from archive; the call of "
              "function ds_compGetStatus(<%s>,docid='%s',name='%s',..) "
              "failed:'%s'",
              h->name, docid, name, dsErr());
    dsClose();
    return 0;
  }
  if (type) dscCopy(type, DSC_TYPE_SIZE, st.type.c_str());
  if (size) *size = st.size;
  dscFormatDateTime(st.created, utc_flag, date, time);
  return 1;
}

int dscGetCompDigest(const char* docid, const char* archiv_id,
                     const char* name, char* digest) {
  LOG_SCOPE("dsc", "dscGetCompDigest");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',name='%s')", str(docid),
          str(archiv_id), str(name));
  if (!params(log, docid, archiv_id, name, true) || !digest) return 0;
  digest[0] = '\0';
  if (!dsc.http) {
    if (!open(log, archiv_id)) return 0;
    DsHost* h = dsc.current;
    DsCompStatus st;
    if (ds_compGetStatus(h->handle, docid, name, -1, "", &st) != 0) {
      DSC_ERROR("can't get the digest of component from archive; the call of "
                "function ds_compGetStatus(<%s>,docid='%s',name='%s',..) "
                "failed:'%s'",
                h->name, docid, name, dsErr());
      dsClose();
      return 0;
    }
    dscCopy(digest, DSC_DIGEST_SIZE, st.digest.c_str());
    return 1;
  }
  DshCompStatus st;
  if (!dshGetCompStatus(dsc.handle, archiv_id, docid, name, &st, 0) ||
      strcmp(st.status, "UNKNOWN") == 0) {
    DSC_ERROR("cannot get the digest of component '%s' of document '%s' of "
              "archive '%s'; the call of function dshGetCompStatus() failed: "
              "'%s'",
              name, docid, archiv_id,
              strcmp(st.status, "UNKNOWN") == 0 ? "no such component"
                                                : dshError().c_str());
    return 0;
  }
  dscCopy(digest, DSC_DIGEST_SIZE, st.digest);
  return 1;
}

namespace {

// Names of the components of a document, in the server's order.
int listNames(Log& log, const char* docid, const char* archiv_id,
              std::vector<std::string>* names,
              std::vector<std::string>* types) {
  names->clear();
  if (types) types->clear();
  if (dsc.http) {
    char* info = dshDsInfo(dsc.handle, archiv_id, docid);
    if (!info) {
      DSC_ERROR("cannot get list of components of document '%s' of archive "
                "'%s'; the call of function dshDsInfo() failed: '%s'",
                docid, archiv_id, dshError().c_str());
      return 0;
    }
    for (int i = 0;; i++) {
      DshCompInfo entry;
      int rc = dshCompInfoStatus(dsc.handle, info, i, &entry);
      if (rc == 2) break;
      if (rc != 1) {
        DSC_ERROR("cannot read the list of components of document '%s'; the "
                  "call of function dshCompInfoStatus() failed",
                  docid);
        dshFree(info);
        return 0;
      }
      names->push_back(entry.name);
      if (types) types->push_back(entry.type);
    }
    dshFree(info);
    return 1;
  }
  if (!open(log, archiv_id)) return 0;
  DsHost* h = dsc.current;
  if (ds_listComps(h->handle, docid, names) != 0) {
    DSC_ERROR("can't get list of components for specified document; the call "
              "of function ds_listComps(<%s>,docid='%s',&list,&len) "
              "failed:'%s'",
              h->name, docid, dsErr());
    dsClose();
    return 0;
  }
  if (types) {
    for (const std::string& n : *names) {
      DsCompStatus st;
      if (ds_compGetStatus(h->handle, docid, n.c_str(), -1, "", &st) != 0) {
        DSC_ERROR("can't get information of component from archive; the call "
                  "of function ds_compGetStatus(<%s>,docid='%s',name='%s',..) "
                  "failed:'%s'",
                  h->name, docid, n.c_str(), dsErr());
        dsClose();
        return 0;
      }
      types->push_back(st.type);
    }
  }
  return 1;
}

}  // namespace

int dscGetNextCompInfo(const char* docid, const char* archiv_id, char* name,
                       char* type, int64_t* size, char* date, char* time,
                       int utc_flag) {
  LOG_SCOPE("dsc", "dscGetNextCompInfo");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',utc_flag=%d)",
          str(docid), str(archiv_id), utc_flag);
  if (!params(log, docid, archiv_id, nullptr, false) || !name) return 0;
  if (dsc.walkDocid != docid || dsc.walkArchiveId != archiv_id ||
      dsc.walkPos == 0) {
    if (!listNames(log, docid, archiv_id, &dsc.walkNames, nullptr)) {
      dsc.walkDocid.clear();
      return 0;
    }
    dsc.walkDocid = docid;
    dsc.walkArchiveId = archiv_id;
    dsc.walkPos = 0;
  }
  if (dsc.walkPos >= dsc.walkNames.size()) {
    dsc.walkPos = 0;
    dsc.walkDocid.clear();
    return 2;
  }
  const std::string& n = dsc.walkNames[dsc.walkPos++];
  dscCopy(name, DSC_NAME_SIZE, n.c_str());
  if (!dscGetCompInfo(docid, archiv_id, n.c_str(), type, size, date, time,
                      utc_flag)) {
    dsc.walkPos = 0;
    dsc.walkDocid.clear();
    return 0;
  }
  return 1;
}

int dscNrCompsOfType2(const char* docid, const char* archiv_id,
                      const char* type, const char* name) {
  LOG_SCOPE("dsc", "dscNrCompsOfType2");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',type='%s',name='%s')",
          str(docid), str(archiv_id), str(type), str(name));
  if (!params(log, docid, archiv_id, nullptr, false) || !type) return -1;
  std::vector<std::string> names, types;
  if (!listNames(log, docid, archiv_id, &names, &types)) return -1;
  int count = 0;
  size_t prefix = name ? strlen(name) : 0;
  for (size_t i = 0; i < names.size(); i++) {
    if (types[i] != type) continue;
    if (prefix && names[i].compare(0, prefix, name) != 0) continue;
    count++;
  }
  return count;
}

int dscNrCompsOfType(const char* docid, const char* archiv_id,
                     const char* type) {
  return dscNrCompsOfType2(docid, archiv_id, type, nullptr);
}

int dscSetLock(const char* docid, const char* archiv_id, int mode) {
  LOG_SCOPE("dsc", "dscSetLock");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',mode=%d)", str(docid),
          str(archiv_id), mode);
  if (!params(log, docid, archiv_id, nullptr, false)) return 0;
  if (dsc.http) {
    int ok = mode ? dshDsLock(dsc.handle, archiv_id, docid)
                  : dshDsUnlock(dsc.handle, archiv_id, docid);
    if (ok) return 1;
    DSC_ERROR("cannot %s document '%s' of archive '%s'; the call of function "
              "%s() failed: '%s'",
              mode ? "lock" : "unlock", docid, archiv_id,
              mode ? "dshDsLock" : "dshDsUnlock", dshError().c_str());
    return 0;
  }
  if (!open(log, archiv_id)) return 0;
  DsHost* h = dsc.current;
  if (ds_lock(h->handle, docid, mode ? 1 : 0) != 0) {
    DSC_ERROR("can't %s document; the call of function ds_lock(<%s>,"
              "docid='%s',mode=%d) failed:'%s'",
              mode ? "lock" : "unlock", h->name, docid, mode ? 1 : 0, dsErr());
    dsClose();
    return 0;
  }
  return 1;
}

int dscCache(const char* docid, const char* archiv_id, const char* name) {
  LOG_SCOPE("dsc", "dscCache");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',name='%s')", str(docid),
          str(archiv_id), str(name));
  if (!params(log, docid, archiv_id, nullptr, false)) return 0;
  if (dsc.http) return 1;  // the HTTP server keeps no separate cache
  if (!open(log, archiv_id)) return 0;
  DsHost* h = dsc.current;
  DsDocStatus st;
  if (ds_docGetStatus(h->handle, docid, &st) != 0 ||
      ds_cache(h->handle, docid, name ? name : "") != 0) {
    DSC_ERROR("can't cache document; the call of function ds_cache(<%s>,"
              "docid='%s',name='%s') failed:'%s'",
              h->name, docid, str(name), dsErr());
    dsClose();
    return 0;
  }
  return 1;
}

namespace {

int notOnHttp(Log& log, const char* function) {
  DSC_ERROR("the function call %s() is not supported for HTTP protocol",
            function);
  return 0;
}

}  // namespace

int dscAttrSearchR3(const char* docid, const char* archiv_id, const char* name,
                    const char* attribute, const char* value, char* result,
                    int result_size) {
  LOG_SCOPE("dsc", "dscAttrSearchR3");
  log.msg(__LINE__, 9,
          "par:(docid='%s',archiv_id='%s',name='%s',attribute='%s',value='%s')",
          str(docid), str(archiv_id), str(name), str(attribute), str(value));
  if (dsc.http) return notOnHttp(log, "dscAttrSearchR3");
  if (!params(log, docid, archiv_id, name, true) || !result || result_size < 1)
    return 0;
  if (!open(log, archiv_id)) return 0;
  DsHost* h = dsc.current;
  std::string answer;
  if (ds_attrSearch(h->handle, docid, name, str(attribute), str(value),
                    &answer) != 0) {
    DSC_ERROR("can't search; the call of function ds_attrSearch(<%s>,"
              "docid='%s',name='%s') failed:'%s'",
              h->name, docid, name, dsErr());
    dsClose();
    return 0;
  }
  dscCopy(result, static_cast<size_t>(result_size), answer.c_str());
  return 1;
}

int dscSearchR3Index(const char* docid, const char* archiv_id,
                     const char* name, const char* pattern, char* result,
                     int result_size) {
  LOG_SCOPE("dsc", "dscSearchR3Index");
  log.msg(__LINE__, 9, "par:(docid='%s',archiv_id='%s',name='%s',pattern='%s')",
          str(docid), str(archiv_id), str(name), str(pattern));
  if (dsc.http) return notOnHttp(log, "dscSearchR3Index");
  if (!params(log, docid, archiv_id, name, true) || !result || result_size < 1)
    return 0;
  if (!open(log, archiv_id)) return 0;
  DsHost* h = dsc.current;
  std::string answer;
  if (ds_search(h->handle, docid, name, str(pattern), &answer) != 0) {
    DSC_ERROR("can't search; the call of function ds_search(<%s>,docid='%s',"
              "name='%s') failed:'%s'",
              h->name, docid, name, dsErr());
    dsClose();
    return 0;
  }
  dscCopy(result, static_cast<size_t>(result_size), answer.c_str());
  return 1;
}

int dscFreeSearchR3(const char* docid, const char* archiv_id, const char* name,
                    const char* pattern, int64_t from, int64_t to,
                    int64_t* offsets, int max, int* count) {
  LOG_SCOPE("dsc", "dscFreeSearchR3");
  log.msg(__LINE__, 9,
          "par:(docid='%s',archiv_id='%s',name='%s',pattern='%s',from=%lld,"
          "to=%lld,max=%d)",
          str(docid), str(archiv_id), str(name), str(pattern),
          static_cast<long long>(from), static_cast<long long>(to), max);
  if (!params(log, docid, archiv_id, name, true) || !pattern || !offsets ||
      !count || max < 0) {
    DSC_ERROR("wrong function parameter: pattern='%s' max=%d", str(pattern),
              max);
    return 0;
  }
  *count = 0;
  std::vector<int64_t> found;
  if (dsc.http) {
    char* text = dshDsSearch(dsc.handle, archiv_id, docid, name, pattern, from,
                             max > 0 ? max : 1);
    if (!text) {
      DSC_ERROR("cannot search in component '%s' of document '%s'; the call "
                "of function dshDsSearch() failed: '%s'",
                name, docid, dshError().c_str());
      return 0;
    }
    for (char* p = text; *p;) {
      char* end = nullptr;
      long long v = strtoll(p, &end, 10);
      if (end == p) break;
      found.push_back(v);
      p = end;
      while (*p == '\n' || *p == '\r' || *p == ' ') p++;
    }
    dshFree(text);
  } else {
    if (!open(log, archiv_id)) return 0;
    DsHost* h = dsc.current;
    if (ds_freeSearch(h->handle, docid, name, pattern, from, to, &found) != 0) {
      DSC_ERROR("can't search; the call of function ds_freeSearch(<%s>,"
                "docid='%s',name='%s') failed:'%s'",
                h->name, docid, name, dsErr());
      dsClose();
      return 0;
    }
  }
  for (int64_t off : found) {
    if (*count >= max) break;
    if (off < from || (to >= 0 && off >= to)) continue;
    offsets[(*count)++] = off;
  }
  return 1;
}
