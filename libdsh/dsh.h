/*
 * libdsh: the HTTP archive client library.
 *
 * A C-callable library that talks to an archive server (the document service
 * DS and its administration service ADMS, for example dsserver) over HTTP or
 * HTTPS. The wire protocol is described in docs/archive-http.md.
 *
 * Conventions
 *   - Every function but dshOpen and dshFree takes the handle first. A handle
 *     is used by one thread at a time; different handles are independent.
 *   - Texts returned as `char *` belong to the caller and are released with
 *     dshFree, which accepts null.
 *   - Integer results: 1 (or "non-zero") for success, 0 for failure, unless a
 *     function says otherwise. After a failure dshGetLastError and
 *     dshGetLastErrno tell why; a successful call leaves them unchanged.
 *   - A null or empty text argument means "not given" where a value is
 *     optional (types, application type, time stamp, retention period,
 *     storage tier).
 *
 * Settings read from the environment by dshOpen
 *   DSH_READ_TIMEOUT     seconds the library waits for the server to send or
 *                        accept data before it gives up with
 *                        DSH_ERR_TIMEOUT (default 120; 0 or invalid = 120).
 *   DSH_CONNECT_TIMEOUT  seconds for setting up a connection (default 30).
 *   DSH_CA_FILE          with mode "https": PEM file of the certificate
 *                        authorities that sign the server certificate. When
 *                        unset, the system's CA store is used. The server
 *                        certificate and host name are always verified;
 *                        there is no way to switch that off.
 *   DSH_CERT_FILE        with mode "https": PEM file of a client certificate,
 *                        sent when the server asks for one (dsserver
 *                        --client-ca).
 *   DSH_KEY_FILE         its key (unencrypted PEM); when unset, the key is
 *                        read from DSH_CERT_FILE.
 *   MAX_MTA_TIME         seconds a meta document takes new members (300)
 *   MAX_MTA_INDEX        members per meta document (50)
 *   MAX_MTA_SIZE         bytes of META_DOCUMENT after which no further
 *                        member is added (10485100)
 *   The three MAX_MTA_ values replace their default only when not negative.
 */
#ifndef STOWAGE_LIBDSH_DSH_H_
#define STOWAGE_LIBDSH_DSH_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- error numbers (dshGetLastErrno) ---------------------------------- */

/* The client gave up waiting for the server (read time-out). The request may
 * or may not have been carried out by the server. */
#define DSH_ERR_TIMEOUT 11218
/* Connection problem: refused, reset, dropped, host unreachable, name not
 * resolved. */
#define DSH_ERR_CONNECTION 11003
/* Wrong argument (null handle or text, id too long, bad characters). */
#define DSH_ERR_PARAMETER 11001
/* A local file could not be read or written. */
#define DSH_ERR_LOCAL_FILE 11002
/* Out of memory or another failure inside the library. */
#define DSH_ERR_INTERNAL 11004
/* TLS set-up or server certificate verification failed. */
#define DSH_ERR_TLS 11060
/* The server's answer could not be understood. */
#define DSH_ERR_PROTOCOL 11099
/* Meta document call out of order (write without open, and so on). */
#define DSH_ERR_MTA_STATE 11098
/* The data read does not match the SHA-256 the archive keeps for the
 * component: it changed in the archive or on the way. */
#define DSH_ERR_DIGEST 11097
/* The server refused the request: 11000 + the HTTP status, among them */
#define DSH_ERR_HTTP_BASE 11000
#define DSH_ERR_BAD_REQUEST                                          \
  11400                            /* malformed request, or the data \
                                      arrived changed (digest-mismatch) */
#define DSH_ERR_UNAUTHORIZED 11401 /* no, or a wrong, user and password */
#define DSH_ERR_FORBIDDEN                                                        \
  11403                           /* the user's role does not allow the request, \
                                     or the retention period is not over */
#define DSH_ERR_NOT_FOUND 11404   /* unknown archive, document, comp. */
#define DSH_ERR_EXISTS 11409      /* component exists already */
#define DSH_ERR_TOO_LARGE 11413   /* value or body too large */
#define DSH_ERR_LOCKED 11423      /* document is locked */
#define DSH_ERR_SERVER 11500      /* server failure */
#define DSH_ERR_UNAVAILABLE 11503 /* server ending, try again */

/* ---- limits ----------------------------------------------------------- */

#define DSH_MAX_ARCHIVE_ID 20 /* characters of an archive id */
#define DSH_MAX_DOCID 40      /* characters of a document id */
#define DSH_MAX_MTA_DOCID 50  /* characters of a meta document member id */
#define DSH_MAX_COMP_NAME 100 /* bytes of a component name */
#define DSH_MAX_TYPE 255      /* bytes of a component or document type */
#define DSH_MAX_SHORT                                                     \
  100                           /* bytes of app type, storage tier, user, \
                                   application, retention period */
#define DSH_MAX_TIMESTAMP 16384 /* bytes of a component time stamp */
#define DSH_DIGEST_LENGTH 64    /* hex digits of a SHA-256 */

/* Document ids consist of the characters A-Z a-z 0-9 '_' '-' '.' and do not
 * begin with '.'. Archive ids: A-Z a-z 0-9 '_' '-'. Component names: bytes
 * 0x20 (blank) to 0xFF except 0x7F, '/' and '\\', not beginning with '.'. A meta document
 * member id is <base docid>MTA<7 digits>, for example "ab12MTA0000003"; the
 * server resolves it wherever a docid is accepted for reading (size, status,
 * dshIsComp, dshDsGetFile, dshDsGetPart2, dshDsSearch): whatever component
 * name is asked for, the answer concerns the member's bytes. */

typedef struct DshHandle DshHandle;

/* Status of one component (dshGetCompStatus). Texts are NUL-terminated and
 * empty when the value was not given. */
typedef struct DshCompStatus {
  /* "ONLINE" = component exists; "UNKNOWN" = no such component (or
   * document); "ERROR" = the question could not be answered. */
  char status[16];
  char compType[DSH_MAX_TYPE + 1];
  char appType[DSH_MAX_SHORT + 1];
  char timestamp[DSH_MAX_TIMESTAMP + 1];
  char retentionPeriod[DSH_MAX_SHORT + 1]; /* as given: <days>, "infinite",
                                              "event", "none" or empty */
  char storageTier[DSH_MAX_SHORT + 1];
  char user[DSH_MAX_SHORT + 1];        /* user that stored the component */
  char application[DSH_MAX_SHORT + 1]; /* application that stored it */
  int64_t size;                        /* bytes */
  int64_t created;                     /* time stored, seconds since 1970 */
  int64_t retainUntil;                 /* seconds since 1970; 0 = no retention,
                                          -1 = retained without end ("infinite", "event") */
  char date[9];                        /* creation date "YYYYMMDD" (local time or UTC) */
  char time[7];                        /* creation time "HHMMSS" */
  char digest[DSH_DIGEST_LENGTH + 1];  /* SHA-256 of the data as hex; empty
                                          for a component stored without */
} DshCompStatus;

/* Status of one document (dshGetDocStatus). */
typedef struct DshDocStatus {
  /* "ONLINE" = document exists; "UNKNOWN" = no such document (or member);
   * "ERROR" = the question could not be answered. */
  char status[16];
  /* Document type ("MTA" for a meta document); for a meta document member
   * the component type of its META_DOCUMENT. */
  char type[DSH_MAX_TYPE + 1];
  char date[9];        /* creation date "YYYYMMDD" (local time or UTC) */
  char time[7];        /* creation time "HHMMSS" */
  int64_t created;     /* seconds since 1970 */
  int64_t retainUntil; /* as in DshCompStatus, over all components */
  int components;      /* number of components (1 for a member) */
  int locked;          /* 1 = locked against changes */
} DshDocStatus;

/* One entry of a dshDsInfo list (dshCompInfoStatus). */
typedef struct DshCompInfo {
  char name[DSH_MAX_COMP_NAME + 1];
  char type[DSH_MAX_TYPE + 1];
  int64_t size;
  char digest[DSH_DIGEST_LENGTH + 1]; /* as in DshCompStatus */
} DshCompInfo;

/* ---- handle ------------------------------------------------------------ */

/* Opens a handle to the archive server. Checks that the document service
 * answers on primaryHost:dsPort and otherwise on secondaryHost (null or
 * empty = none); later requests go to the host that answered. mode is
 * "http" or "https" (null = "http"). flags: 0 (reserved). applicationName is
 * the initial application (see dshSetApplication). Returns null on failure;
 * dshGetLastError(NULL) then gives the reason. */
DshHandle *dshOpen(const char *primaryHost, const char *secondaryHost, int admsPort, int dsPort,
                   const char *mode, int flags, const char *applicationName);
/* Releases the handle and its connection; accepts null. */
void dshClose(DshHandle *handle);
/* Releases a text returned by this library; accepts null. */
void dshFree(void *text);

/* The user and password of the archive server's logon, sent as HTTP Basic
 * credentials with every later request (only the pings go without). Kept in
 * the handle, and wiped when it is closed or the credentials are set
 * again; a null user clears them. A refusal gives DSH_ERR_UNAUTHORIZED
 * (wrong or no credentials) or DSH_ERR_FORBIDDEN (the user's role does not
 * allow the request). */
void dshSetCredentials(DshHandle *handle, const char *user, const char *password);

/* User and application travel with every request, for the server's
 * accounting (at most DSH_MAX_SHORT bytes; longer values are cut). */
void dshSetUser(DshHandle *handle, const char *user);
void dshSetApplication(DshHandle *handle, const char *application);
/* Seconds for which the library trusts what it learnt about archive ids
 * (dshIsArchive answers); 0 or less = ask the server every time. Default
 * 3600. */
void dshSetAidRefreshInterval(DshHandle *handle, int seconds);
/* Copies of the values set; null when none is set. */
char *dshGetUser(DshHandle *handle);
char *dshGetApplication(DshHandle *handle);
/* Changes the read time-out of this handle (seconds, > 0). */
void dshSetReadTimeout(DshHandle *handle, int seconds);

/* Text of the last error of the handle: "<operation>: server <host:port>:
 * <cause>", or null when there was none. With a null handle: the text of the
 * last failed dshOpen of the process. */
char *dshGetLastError(DshHandle *handle);
/* SHA-256 (hex) of the data of the last component, member or appended
 * block the handle stored, as computed while sending it; confirmed by the
 * server when its answer to dshOpen said that it takes the digest (an older
 * server gets the data alone). "" before the first. Valid until the next
 * call on the handle. */
const char *dshGetLastDigest(DshHandle *handle);
/* With `on` non-zero, every later upload of a file also takes the CRC-32
 * (zlib) of its data, from the same reads that feed the upload and its
 * SHA-256; 0 switches that off (the default). */
void dshSetUploadCrc32(DshHandle *handle, int on);
/* 1 with *crc the CRC-32 of all the data of the last file the handle
 * stored, when that upload took it (dshSetUploadCrc32) and succeeded; 0
 * otherwise. Any other call that sends data makes it 0. */
int dshGetLastCrc32(DshHandle *handle, uint32_t *crc);
/* Number of the last error (DSH_ERR_...), 0 when there was none. With a null
 * handle: the number of the last failed dshOpen. */
int dshGetLastErrno(DshHandle *handle);
/* 1 when the last failure was that the server could not be reached at all
 * (connection refused) or answered that it is ending (503), so that it may
 * answer later; 0 for any other failure (a TLS refusal, a broken
 * connection, an answer). With a null handle: of the last failed dshOpen. */
int dshServerUnreachable(DshHandle *handle);

/* ---- archive outages ----------------------------------------------------
 * A handle may ride through a short outage of the archive server (a restart,
 * an upgrade): with dshSetOutageWait, a request that cannot reach the server
 * (connection refused) or that the server answers with 503 (it is ending) is
 * sent again after 1, 2, 4 ... seconds (at most 30 between two attempts)
 * until the server answers or `seconds` have passed since the outage began.
 * A request whose connection broke after it was sent is sent once more at
 * once (a server that is gone by then starts the wait), and only where that
 * cannot store anything twice: component uploads (a repeated
 * create answers DSH_ERR_EXISTS), reservations (a repeated one may leave an
 * unused id behind), reads, and meta document members, whose repeat is
 * accepted when the member in the archive holds the same bytes. Appends,
 * deletes, locks and administration commands are not repeated after a
 * broken connection. An outage that outlasted `seconds` makes later requests
 * fail at their first attempt, until one reaches the server again.
 *
 * The hook is told of each step (one DSH_OUTAGE_BEGIN and one
 * DSH_OUTAGE_END or DSH_OUTAGE_GIVE_UP per outage) and does the waiting:
 * DSH_OUTAGE_SLEEP asks it to wait `seconds`; it returns 0 to stop waiting
 * at once (the request then fails), else 1. Without a hook the library
 * sleeps itself. `seconds` is the outage's age for DSH_OUTAGE_END and
 * DSH_OUTAGE_GIVE_UP and the longest wait for DSH_OUTAGE_BEGIN. */
#define DSH_OUTAGE_BEGIN 1
#define DSH_OUTAGE_SLEEP 2
#define DSH_OUTAGE_END 3
#define DSH_OUTAGE_GIVE_UP 4
typedef int (*DshOutageHook)(void *user, int event, int seconds);
/* seconds <= 0: no waiting (the default). */
void dshSetOutageWait(DshHandle *handle, int seconds, DshOutageHook hook, void *user);

/* ---- documents and components ------------------------------------------ */

/* Reserves a document id in the archive. docId null or empty: the server
 * makes a new id (at most DSH_MAX_DOCID characters, never handed out
 * twice); otherwise that id is reserved, failing when it is in use.
 * Returns the id, null on failure. */
char *dshDsReserveDocId(DshHandle *handle, const char *archiveId, const char *docId);

/* Gives up a reservation that was never used: removes the document when it
 * holds no component (DSH_ERR_EXISTS when it does; DSH_ERR_NOT_FOUND when
 * there is no such document). Needs no more than the role that reserves. */
int dshDsReleaseDocId(DshHandle *handle, const char *archiveId, const char *docId);

/* Stores the local file as a new component; fails with DSH_ERR_EXISTS when
 * the component exists. The document comes into being with its first
 * component. reserved: pass "" or null. Returns 1 when stored (durably). */
int dshDsCreateFile3(DshHandle *handle, const char *archiveId, const char *docId,
                     const char *compName, const char *compType, const char *file,
                     const char *appType, const char *timestamp, const char *retentionPeriod,
                     const char *reserved, const char *storageTier);
/* Stores the local file as the component, replacing it when it exists (the
 * replaced component's retention period is kept). Returns 1 when stored. */
int dshDsUpdateFile3(DshHandle *handle, const char *archiveId, const char *docId,
                     const char *compName, const char *compType, const char *file,
                     const char *appType, const char *timestamp, const char *storageTier);
/* The same from memory: dshDsCreate fails when the component exists,
 * dshDsUpdate replaces it. buffer may be null when length is 0. */
int dshDsCreate(DshHandle *handle, const char *archiveId, const char *docId, const char *compName,
                const char *compType, const char *buffer, int64_t length, const char *appType);
int dshDsUpdate(DshHandle *handle, const char *archiveId, const char *docId, const char *compName,
                const char *compType, const char *buffer, int64_t length, const char *appType);
/* Appends to an existing component (DSH_ERR_NOT_FOUND when absent). */
int dshDsAppendData(DshHandle *handle, const char *archiveId, const char *docId,
                    const char *compName, const char *buffer, int64_t length);
/* Deletes a component, or the whole document when compName is null or
 * empty. Refused (DSH_ERR_FORBIDDEN) while a retention period runs, and
 * (DSH_ERR_LOCKED) while the document is locked. */
int dshDsDelete(DshHandle *handle, const char *archiveId, const char *docId, const char *compName);
/* Locks the document against changes (create, update, append, delete) /
 * lifts the lock. */
int dshDsLock(DshHandle *handle, const char *archiveId, const char *docId);
int dshDsUnlock(DshHandle *handle, const char *archiveId, const char *docId);

/* Size of a component in bytes as decimal text; null on failure. */
char *dshGetCompSize(DshHandle *handle, const char *archiveId, const char *docId,
                     const char *compName);
/* 1 = component exists, 2 = it does not (or no such document), 0 = error
 * (also for an unknown archive). */
int dshIsComp(DshHandle *handle, const char *archiveId, const char *docId, const char *compName);
/* 2 = unknown archive, 1 = it exists, 0 = error. */
int dshIsArchive(DshHandle *handle, const char *archiveId);

/* Fills status. utcFlag 1: date and time in UTC, else local time.
 * Returns 1 when the server answered (status "UNKNOWN" for a component that
 * does not exist), 0 on failure (status "ERROR"). */
int dshGetCompStatus(DshHandle *handle, const char *archiveId, const char *docId,
                     const char *compName, DshCompStatus *status, int utcFlag);
/* The same for a document or meta document member. */
int dshGetDocStatus(DshHandle *handle, const char *archiveId, const char *docId,
                    DshDocStatus *status, int utcFlag);
/* List of the document's components as text, one line per component in name
 * order: "<name>\t<size>\t<type>\n", or "<name>\t<size>\t<type>\t<digest>\n"
 * when the archive keeps the component's SHA-256 (empty text for a document without
 * components). Null on failure (DSH_ERR_NOT_FOUND: no such document). */
char *dshDsInfo(DshHandle *handle, const char *archiveId, const char *docId);
/* Entry `index` (from 0) of a dshDsInfo text: 1 = filled, 2 = no such entry,
 * 0 = the text is malformed. */
int dshCompInfoStatus(DshHandle *handle, const char *info, int index, DshCompInfo *entry);
/* Component type of a component as text (empty text when none was given);
 * null on failure. */
char *dshGetMimeType(DshHandle *handle, const char *archiveId, const char *docId,
                     const char *compName);

/* Writes the component to the local file (created or truncated; written to
 * "<file>.part" first and renamed when whole). When the archive keeps the
 * component's SHA-256, the data read is checked against it; on a mismatch
 * (DSH_ERR_DIGEST) no file is left. Non-zero when written. */
int dshDsGetFile(DshHandle *handle, const char *archiveId, const char *docId, const char *compName,
                 const char *file);
/* Reads up to length bytes from offset into buffer; *count gets the number
 * of bytes read (less than length only at the end of the component).
 * Non-zero on success. */
int dshDsGetPart2(DshHandle *handle, const char *archiveId, const char *docId, const char *compName,
                  int64_t offset, int64_t length, char *buffer, int64_t *count);
/* Offsets of the occurrences of pattern in the component at or after
 * fromOffset, as decimal text, one per line, at most maxHits (0 = 1000).
 * Empty text when there is none; null on failure. */
char *dshDsSearch(DshHandle *handle, const char *archiveId, const char *docId, const char *compName,
                  const char *pattern, int64_t fromOffset, int maxHits);

/* One page of the documents of an archive, in id order, those after `after`
 * ("" or null: from the first) created in [since, until) (0: open end) of
 * `type` ("" or null: any), at most `limit` (1 to 1000). The text has a line
 * "next=<id>" (encoded) when more follow after <id>, and one line
 * "doc=<encoded: id TAB created TAB type TAB state TAB locked TAB
 * retainUntil>" per document, id and type encoded once more on their own,
 * state "stored" or "reserved" (no component ever stored). Null on failure
 * (DSH_ERR_NOT_FOUND: unknown archive). */
char *dshDsListDocs(DshHandle *handle, const char *archiveId, const char *after, int64_t since,
                    int64_t until, const char *type, int limit);

/* ---- meta documents ----------------------------------------------------
 * Members are composed as follows: dshMtaOpenDoc decides whether the next
 * member goes into the meta document being filled (same archive and type,
 * fewer than MAX_MTA_INDEX members, not older than MAX_MTA_TIME seconds,
 * META_DOCUMENT not beyond MAX_MTA_SIZE, previous member written, no earlier
 * failure) or starts a new one, and writes the member id
 * (<base>MTA<7 digits>) into docId. dshMtaWriteDoc2, or dshMtaBeginAppend +
 * dshMtaAppendDoc... + dshMtaEndAppend, then send the member's bytes; the
 * server appends them to META_DOCUMENT and the record
 * "%07d\t%011d\t%011d\n" (index, offset, length) to META_DOCUMENT_INDEX
 * (header "LENGTH\t32\n") as one durable step. The meta document's
 * META_DOCUMENT has the type given to dshMtaOpenDoc, META_DOCUMENT_INDEX
 * the type "IDX", the document the type "MTA". */

/* docId: buffer of at least DSH_MAX_MTA_DOCID + 1 bytes. */
int dshMtaOpenDoc(DshHandle *handle, const char *archiveId, char *docId, const char *type);
/* Sends the local file as the member opened last. reserved: "" or null. */
int dshMtaWriteDoc2(DshHandle *handle, const char *file, const char *appType,
                    const char *retentionPeriod, const char *reserved);
/* Ends the member; a member opened but not written makes the next
 * dshMtaOpenDoc start a new meta document. */
int dshMtaCloseDoc(DshHandle *handle);
/* Member from buffers: collected in a temporary file, sent by
 * dshMtaEndAppend. */
int dshMtaBeginAppend(DshHandle *handle, const char *appType);
int dshMtaAppendDoc(DshHandle *handle, const char *buffer, int length);
int dshMtaEndAppend(DshHandle *handle);

/* ---- administration service --------------------------------------------
 * Sends one command to the administration service. reserved1, reserved2: 0.
 * *status gets the service's status (0 = success); null result = failure
 * (then *status is -1). */
char *dshAdmsCommand(DshHandle *handle, const char *command, int reserved1, int reserved2,
                     int *status);
/* The R/3 configuration of all destinations as text, one line per
 * destination, eleven TAB-separated fields: destination, client, RFC user,
 * RFC password (encrypted form), R/3 host, R/3 system number, code page,
 * comment, gateway host, gateway number, language. Empty text when none is
 * configured; null on failure. *status as for dshAdmsCommand. */
char *dshAdmsGetR3Config(DshHandle *handle, int *status);

#ifdef __cplusplus
}
#endif

#endif /* STOWAGE_LIBDSH_DSH_H_ */
