// The one table from Linux errno to the error numbers the proxy speaks:
// socket error codes (10000 + the BSD number), the C runtime's error
// numbers and the OS/2 return codes. Nothing else invents codes.
#pragma once

// Socket error codes (10000 + BSD number).
enum : int {
    SOCEPERM = 10001,
    SOCENOENT = 10002,
    SOCESRCH = 10003,
    SOCEINTR = 10004,
    SOCENXIO = 10006,
    SOCEBADF = 10009,
    SOCEACCES = 10013,
    SOCEFAULT = 10014,
    SOCEINVAL = 10022,
    SOCEMFILE = 10024,
    SOCEPIPE = 10032,
    SOCEWOULDBLOCK = 10035,
    SOCEINPROGRESS = 10036,
    SOCEALREADY = 10037,
    SOCENOTSOCK = 10038,
    SOCEDESTADDRREQ = 10039,
    SOCEMSGSIZE = 10040,
    SOCEPROTOTYPE = 10041,
    SOCENOPROTOOPT = 10042,
    SOCEPROTONOSUPPORT = 10043,
    SOCESOCKTNOSUPPORT = 10044,
    SOCEOPNOTSUPP = 10045,
    SOCEPFNOSUPPORT = 10046,
    SOCEAFNOSUPPORT = 10047,
    SOCEADDRINUSE = 10048,
    SOCEADDRNOTAVAIL = 10049,
    SOCENETDOWN = 10050,
    SOCENETUNREACH = 10051,
    SOCENETRESET = 10052,
    SOCECONNABORTED = 10053,
    SOCECONNRESET = 10054,
    SOCENOBUFS = 10055,
    SOCEISCONN = 10056,
    SOCENOTCONN = 10057,
    SOCESHUTDOWN = 10058,
    SOCETOOMANYREFS = 10059,
    SOCETIMEDOUT = 10060,
    SOCECONNREFUSED = 10061,
    SOCELOOP = 10062,
    SOCENAMETOOLONG = 10063,
    SOCEHOSTDOWN = 10064,
    SOCEHOSTUNREACH = 10065,
    SOCENOTEMPTY = 10066,
    SOCEOS2ERR = 10100, // no BSD equivalent
};

// C runtime error numbers (0..60).
enum : int {
    RT_EZERO = 0,
    RT_EDOM = 1,
    RT_ERANGE = 2,
    RT_EISOPEN = 9,     // file in use
    RT_EOUTOFMEM = 13,
    RT_EEXIST = 16,
    RT_ENOSEEK = 18,
    RT_ENOENT = 23,     // "The file or directory specified cannot be found"
    RT_EACCESS = 24,
    RT_EMFILE = 25,
    RT_EIO = 36,
    RT_EINTR = 37,
    RT_EAGAIN = 38,     // "Cannot start another process"
    RT_ENOEXEC = 39,
    RT_EINVAL = 40,
    RT_ENOSPC = 45,
    RT_EBADF = 46,
    RT_EXDEV = 47,
    RT_ECHILD = 48,
    RT_ENAMETOOLONG = 51,
    RT_ENOTEMPTY = 53,
    RT_EPIPE = 54,
    RT_EOS2ERR = 60,    // the OS/2 return code tells more
};

// OS/2 return codes the modules test for.
enum : int {
    NO_ERROR = 0,
    ERROR_INVALID_FUNCTION = 1,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_TOO_MANY_OPEN_FILES = 4,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_INVALID_DRIVE = 15,
    ERROR_NOT_SAME_DEVICE = 17,
    ERROR_WRITE_PROTECT = 19,
    ERROR_BAD_UNIT = 20,
    ERROR_GEN_FAILURE = 31,
    ERROR_SHARING_VIOLATION = 32,
    ERROR_LOCK_VIOLATION = 33,
    ERROR_NOT_SUPPORTED = 50,
    ERROR_BAD_NETPATH = 53,
    ERROR_FILE_EXISTS = 80,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_INTERRUPT = 95,
    ERROR_BROKEN_PIPE = 109,
    ERROR_DISK_FULL = 112,
    ERROR_CALL_NOT_IMPLEMENTED = 120,
    ERROR_SEM_TIMEOUT = 121,
    ERROR_WAIT_NO_CHILDREN = 128,
    ERROR_CHILD_NOT_COMPLETE = 129,
    ERROR_SEEK_ON_DEVICE = 132,
    ERROR_DIR_NOT_EMPTY = 145,
    ERROR_NO_CHILD_PROCESS = 184,
    ERROR_BAD_EXE_FORMAT = 193,
    ERROR_FILENAME_EXCED_RANGE = 206,
    ERROR_BAD_PIPE = 230,
    ERROR_PIPE_BUSY = 231,
    ERROR_NO_DATA = 232,
    ERROR_PIPE_NOT_CONNECTED = 233,
    ERROR_MORE_DATA = 234,
    ERROR_DUPLICATE_NAME = 285,
    ERROR_INVALID_PROCID = 303,
    ERROR_INVALID_PDELTA = 304,
    ERROR_INVALID_PCLASS = 307,
    ERROR_INVALID_SCOPE = 308,
    ERROR_INVALID_THREADID = 309,
    ERROR_QUE_DUPLICATE = 332,
    ERROR_QUE_NO_MEMORY = 334,
    ERROR_QUE_INVALID_NAME = 335,
    ERROR_QUE_INVALID_HANDLE = 337,
    ERROR_QUE_EMPTY = 342,
    ERROR_QUE_NAME_NOT_EXIST = 343,
};

// Each Linux errno in the three number spaces. An errno without a row
// gives SOCEOS2ERR, RT_EOS2ERR and ERROR_GEN_FAILURE.
int sockErrorFromErrno(int linux_errno);
int runtimeErrorFromErrno(int linux_errno);
int os2ErrorFromErrno(int linux_errno);

// The same for the calling thread's current errno: the "last socket
// error of the stack", the runtime's errno and its last OS/2 return code.
// Read them right after the failing call, before anything else can
// overwrite errno.
int sockLastError(void);
int runtimeErrno(void);
int os2LastError(void);
