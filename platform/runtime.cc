#include "platform/runtime.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

struct HeldLock {
    std::string name;
    int fd;
};

static int runtimeDirEnsure(const std::string &dir, const char **why);
static const char *runtimeWhy(const char *format, const std::string &path, const char *detail);
static int namedLockPath(const char *name, std::string *path, const char **why);
static HeldLock *namedLockHeld(const std::string &path);
static struct flock namedLockWhole(short type);

// Guards the cached directory and the held locks. Neither is destroyed at
// exit: the command pipe's threads may still ask for a path meanwhile.
static std::mutex runtime_lock;
static std::string &runtime_dir = *new std::string;
static std::vector<HeldLock> &held_locks = *new std::vector<HeldLock>;
static thread_local char runtime_why[512];

static const char *runtimeWhy(const char *format, const std::string &path, const char *detail)
{
    snprintf(runtime_why, sizeof(runtime_why), format, path.c_str(), detail);
    return runtime_why;
}

// Make dir (one level) mode 0700 unless it exists, then accept it only as
// a real directory of ours that nobody else can write into.
static int runtimeDirEnsure(const std::string &dir, const char **why)
{
    if (mkdir(dir.c_str(), 0700) == 0) {
        // The umask may have taken bits we need.
        if (chmod(dir.c_str(), 0700) != 0) {
            *why = runtimeWhy("cannot set mode of %s: %s", dir, strerror(errno));
            return -1;
        }
    } else if (errno != EEXIST) {
        *why = runtimeWhy("cannot create %s: %s", dir, strerror(errno));
        return -1;
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        *why = runtimeWhy("cannot examine %s: %s", dir, strerror(errno));
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = runtimeWhy("%s is not a directory%s", dir, S_ISLNK(st.st_mode) ? " (symbolic link)" : "");
        return -1;
    }
    if (st.st_uid != geteuid()) {
        *why = runtimeWhy("%s belongs to another user%s", dir, "");
        return -1;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        *why = runtimeWhy("%s can be written by other users%s", dir, "");
        return -1;
    }
    return 0;
}

static const char *runtimeDirLocked(const char **why)
{
    if (!runtime_dir.empty())
        return runtime_dir.c_str();
    std::string dir;
    const char *env = getenv("VELKO_RUNTIME_DIR");
    if (env && *env) {
        dir = env;
    } else {
        const char *tmp = getenv("TMPDIR");
        dir = (tmp && *tmp) ? tmp : "/tmp";
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        dir += "/velko-" + std::to_string((unsigned long)geteuid());
    }
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (runtimeDirEnsure(dir, why) != 0)
        return nullptr;
    runtime_dir = dir;
    return runtime_dir.c_str();
}

const char *runtimeDirPath(const char **why)
{
    const char *dummy;
    std::lock_guard<std::mutex> guard(runtime_lock);
    return runtimeDirLocked(why ? why : &dummy);
}

void runtimeDirReset(void)
{
    std::lock_guard<std::mutex> guard(runtime_lock);
    runtime_dir.clear();
}

static int runtimeObjectPathLocked(const char *area, const char *name, std::string *path,
                                   const char **why)
{
    const char *dir = runtimeDirLocked(why);
    if (!dir)
        return -1;
    // "\SEM32\NAME" and "NAME" name the same object.
    size_t alen = strlen(area);
    if (name && name[0] == '\\' && strncasecmp(name + 1, area, alen) == 0 && name[alen + 1] == '\\')
        name += alen + 2;
    if (!name || !*name || strchr(name, '/') || strchr(name, '\\') || strcmp(name, ".") == 0 ||
        strcmp(name, "..") == 0) {
        *why = runtimeWhy("invalid object name '%s'%s", name ? name : "", "");
        return -1;
    }
    std::string area_dir = std::string(dir) + "/" + area;
    if (runtimeDirEnsure(area_dir, why) != 0)
        return -1;
    *path = area_dir + "/" + name;
    return 0;
}

int runtimeObjectPath(const char *area, const char *name, char *out, size_t outlen,
                      const char **why)
{
    const char *dummy;
    if (!why)
        why = &dummy;
    std::lock_guard<std::mutex> guard(runtime_lock);
    std::string path;
    if (runtimeObjectPathLocked(area, name, &path, why) != 0)
        return -1;
    if (path.size() + 1 > outlen) {
        *why = runtimeWhy("path %s is too long%s", path, "");
        return -1;
    }
    memcpy(out, path.c_str(), path.size() + 1);
    return 0;
}

static int namedLockPath(const char *name, std::string *path, const char **why)
{
    return runtimeObjectPathLocked("SEM32", name, path, why);
}

// The whole file, as a lock of its open file description: it lives while
// that description does (so it goes with the process, even one killed),
// and a test of it takes nothing.
static struct flock namedLockWhole(short type)
{
    struct flock whole;
    memset(&whole, 0, sizeof(whole));
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    return whole;
}

static HeldLock *namedLockHeld(const std::string &path)
{
    for (HeldLock &lock : held_locks)
        if (lock.name == path)
            return &lock;
    return nullptr;
}

int namedLockCreate(const char *name, const char **why)
{
    const char *dummy;
    if (!why)
        why = &dummy;
    std::lock_guard<std::mutex> guard(runtime_lock);
    std::string path;
    if (namedLockPath(name, &path, why) != 0)
        return -1;
    if (namedLockHeld(path))
        return 1;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *why = runtimeWhy("cannot open lock file %s: %s", path, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        *why = runtimeWhy("lock file %s is not a plain file of ours%s", path, "");
        return -1;
    }
    struct flock whole = namedLockWhole(F_WRLCK);
    int rc;
    do
        rc = fcntl(fd, F_OFD_SETLK, &whole);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int saved = errno;
        close(fd);
        if (saved == EAGAIN || saved == EACCES)
            return 1;
        *why = runtimeWhy("cannot lock %s: %s", path, strerror(saved));
        return -1;
    }
    // The file stays: removing it could let two processes lock two files
    // of one name. A lock, not the file, says that an instance lives.
    held_locks.push_back({path, fd});
    return 0;
}

int namedLockExists(const char *name, const char **why)
{
    const char *dummy;
    if (!why)
        why = &dummy;
    std::lock_guard<std::mutex> guard(runtime_lock);
    std::string path;
    if (namedLockPath(name, &path, why) != 0)
        return -1;
    if (namedLockHeld(path))
        return 1;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        *why = runtimeWhy("cannot open lock file %s: %s", path, strerror(errno));
        return -1;
    }
    // Only asks: a probe that took a lock itself, however briefly, would
    // make an instance starting at that moment give up as a second one.
    struct flock whole = namedLockWhole(F_WRLCK);
    int rc;
    do
        rc = fcntl(fd, F_OFD_GETLK, &whole);
    while (rc != 0 && errno == EINTR);
    int saved = errno;
    close(fd);
    if (rc == 0)
        return whole.l_type == F_UNLCK ? 0 : 1;
    *why = runtimeWhy("cannot test lock %s: %s", path, strerror(saved));
    return -1;
}

int namedLockRelease(const char *name)
{
    const char *why;
    std::lock_guard<std::mutex> guard(runtime_lock);
    std::string path;
    if (namedLockPath(name, &path, &why) != 0)
        return -1;
    for (size_t i = 0; i < held_locks.size(); i++) {
        if (held_locks[i].name == path) {
            close(held_locks[i].fd);
            held_locks.erase(held_locks.begin() + (long)i);
            return 0;
        }
    }
    return -1;
}
