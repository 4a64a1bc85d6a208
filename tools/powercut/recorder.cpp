// SPDX-License-Identifier: MIT
// Preloaded into the station by the power-cut test: writes every file
// operation the process makes under one folder, in the order it makes them,
// to a log that the state builder (FileOpLog, CrashStates) reads back.
//
//   TESSARIN_POWERCUT_LOG   the log file (created or appended to)
//   TESSARIN_POWERCUT_ROOT  only paths under this folder are logged
//   TESSARIN_POWERCUT_FAIL  calls to make fail, "what:N:ERRNO[:part]" separated
//                           by ';': the N-th write (what = write) or flush
//                           (what = sync) of a file under the root whose path
//                           holds `part` fails with EIO or ENOSPC, once; a
//                           write that fails writes nothing
//   TESSARIN_POWERCUT_CLOCK_OFFSET    seconds added to every reading of the
//                           wall clock (clock_gettime of CLOCK_REALTIME,
//                           gettimeofday, time); works without a log too, so
//                           that a later run continues the same shifted clock
//   TESSARIN_POWERCUT_CLOCK_MIDNIGHT  a shifted wall-clock second (since the
//                           epoch): the first reading at or past it is logged
//
// Every call that is logged runs under one lock, so the log's order is the
// order in which the calls reached the kernel, whichever thread made them.
// Each record goes to the log with one write() of its own, appended: a station
// killed in the middle of a call leaves at most a short last record, which the
// reader drops. What the station prints on standard output is logged too (the
// console line of a code that counts as saved), so that every acknowledgement
// has its place among the file operations.
//
// Copies through sendfile, copy_file_range or a FICLONE ioctl are logged as
// the writes they amount to: the copied bytes are read back from the source.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "FileOpRecord.h"

namespace {

using powercut::Kind;

// Stands in front of the C library's file and clock calls. A wrapper takes the shared lock where
// it may log, calls the real function, and appends a Record if the call succeeded on a descriptor
// or path under the root. RTLD_NEXT finds the definition after this library's own, so the pointers
// lead to the real functions and not back into the wrappers. Opens mark a descriptor as tracked
// and close() clears the mark; writes and flushes first ask injected_fault() whether they are to
// fail. Settings and clock values are read from the environment once, at first use.
template<typename Function>
Function real(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The real functions, looked up once. The lookups happen at first use, which
// may come before this library's constructor has run.
struct Real
{
    // A name that the libraries further on do not define leaves a null pointer, which matters only
    // once a wrapper calls it.
    int (*open)(const char *, int, ...) = real<int (*)(const char *, int, ...)>("open");
    int (*open64)(const char *, int, ...) = real<int (*)(const char *, int, ...)>("open64");
    int (*openat)(int, const char *, int, ...) = real<int (*)(int, const char *, int, ...)>("openat");
    int (*openat64)(int, const char *, int, ...) = real<int (*)(int, const char *, int, ...)>("openat64");
    ssize_t (*write)(int, const void *, size_t) = real<ssize_t (*)(int, const void *, size_t)>("write");
    ssize_t (*pwrite)(int, const void *, size_t, off_t) = real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    ssize_t (*pwrite64)(int, const void *, size_t, off64_t) =
        real<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    ssize_t (*writev)(int, const iovec *, int) = real<ssize_t (*)(int, const iovec *, int)>("writev");
    int (*fsync)(int) = real<int (*)(int)>("fsync");
    int (*fdatasync)(int) = real<int (*)(int)>("fdatasync");
    int (*close)(int) = real<int (*)(int)>("close");
    int (*rename)(const char *, const char *) = real<int (*)(const char *, const char *)>("rename");
    int (*renameat)(int, const char *, int, const char *) = real<int (*)(int, const char *, int, const char *)>("renameat");
    int (*renameat2)(int, const char *, int, const char *, unsigned) =
        real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
    int (*unlink)(const char *) = real<int (*)(const char *)>("unlink");
    int (*unlinkat)(int, const char *, int) = real<int (*)(int, const char *, int)>("unlinkat");
    int (*rmdir)(const char *) = real<int (*)(const char *)>("rmdir");
    int (*mkdir)(const char *, mode_t) = real<int (*)(const char *, mode_t)>("mkdir");
    int (*mkdirat)(int, const char *, mode_t) = real<int (*)(int, const char *, mode_t)>("mkdirat");
    int (*link)(const char *, const char *) = real<int (*)(const char *, const char *)>("link");
    int (*linkat)(int, const char *, int, const char *, int) =
        real<int (*)(int, const char *, int, const char *, int)>("linkat");
    int (*ftruncate)(int, off_t) = real<int (*)(int, off_t)>("ftruncate");
    int (*ftruncate64)(int, off64_t) = real<int (*)(int, off64_t)>("ftruncate64");
    int (*truncate)(const char *, off_t) = real<int (*)(const char *, off_t)>("truncate");
    int (*truncate64)(const char *, off64_t) = real<int (*)(const char *, off64_t)>("truncate64");
    ssize_t (*sendfile)(int, int, off_t *, size_t) = real<ssize_t (*)(int, int, off_t *, size_t)>("sendfile");
    ssize_t (*sendfile64)(int, int, off64_t *, size_t) = real<ssize_t (*)(int, int, off64_t *, size_t)>("sendfile64");
    ssize_t (*copy_file_range)(int, off64_t *, int, off64_t *, size_t, unsigned) =
        real<ssize_t (*)(int, off64_t *, int, off64_t *, size_t, unsigned)>("copy_file_range");
    int (*ioctl)(int, unsigned long, ...) = real<int (*)(int, unsigned long, ...)>("ioctl");
    size_t (*fwrite)(const void *, size_t, size_t, FILE *) = real<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite");
    int (*clock_gettime)(clockid_t, timespec *) = real<int (*)(clockid_t, timespec *)>("clock_gettime");
    int (*gettimeofday)(timeval *, void *) = real<int (*)(timeval *, void *)>("gettimeofday");
};

Real &functions()
{
    // A local static is built by the first caller while other threads wait, so no wrapper sees
    // half-filled pointers, even one called from another library's constructor.
    static Real instance;
    return instance;
}

// One lock for every logged call; recursive, because a call that is logged may
// reach another wrapper (fwrite to standard output reaching write, say).
std::recursive_mutex &lock()
{
    static std::recursive_mutex instance;
    return instance;
}

// A call to make fail: the `nth` write or flush of a file whose path holds
// `part`.
struct Fault
{
    bool flush = false;
    // Counted from 1; parse_faults() drops rules with zero, a negative or an unreadable number.
    long nth = 0;
    int error = EIO;
    std::string part;
    // Matching calls so far. It changes under the lock and keeps counting after the fault has
    // fired.
    long seen = 0;
};

// Splits the text into rules. "write:3:EIO:backup_" becomes the third write, EIO, part `backup_`.
// A null text gives no rules, and a rule that cannot be used is skipped without stopping the
// others.
std::vector<Fault> parse_faults(const char *text)
{
    std::vector<Fault> faults;
    std::string all = text ? text : "";
    std::size_t at = 0;
    while (at < all.size()) {
        std::size_t end = all.find(';', at);
        if (end == std::string::npos)
            end = all.size();
        const std::string rule = all.substr(at, end - at);
        at = end + 1;
        std::vector<std::string> fields;
        std::size_t from = 0;
        // Only the first three fields are split at colons; the rest of the rule is the part, so
        // "sync:1:EIO:a:b" has the part `a:b`. If no colon follows the third field, `from` becomes
        // npos and the part stays empty, which matches any tracked file.
        for (int i = 0; i < 3; ++i) {
            const std::size_t colon = rule.find(':', from);
            fields.push_back(rule.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
            if (colon == std::string::npos) {
                from = std::string::npos;
                break;
            }
            from = colon + 1;
        }
        if (fields.size() < 3)
            continue;
        Fault fault;
        fault.flush = fields[0] == "sync";
        fault.nth = std::atol(fields[1].c_str());
        // Any name other than ENOSPC gives EIO.
        fault.error = fields[2] == "ENOSPC" ? ENOSPC : EIO;
        if (from != std::string::npos)
            fault.part = rule.substr(from);
        if (fault.nth > 0 && (fault.flush || fields[0] == "write"))
            faults.push_back(fault);
    }
    return faults;
}

struct Settings
{
    std::string root;   // without a trailing slash
    int log = -1;
    // Grown by set_tracked() as needed; a descriptor beyond its end counts as untracked.
    std::vector<bool> tracked;  // by fd: a descriptor of a path under the root
    std::vector<Fault> faults;
};

Settings &settings()
{
    // Allocated and not deleted, so that calls made while the process exits and static objects are
    // destroyed still find it.
    static Settings *instance = [] {
        auto *s = new Settings;
        const char *log = std::getenv("TESSARIN_POWERCUT_LOG");
        const char *root = std::getenv("TESSARIN_POWERCUT_ROOT");
        if (log && root && *root) {
            s->root = root;
            // under_root() expects the character after the root to be a slash, so the root must
            // not end in one. It is compared as text with cleaned paths and therefore has to be
            // given absolute and without "." or "..".
            while (s->root.size() > 1 && s->root.back() == '/')
                s->root.pop_back();
            // This must be the real open: the wrapper would ask for settings() again while this
            // static is still being initialised. O_APPEND puts each record at the end of the log,
            // and O_CLOEXEC keeps the descriptor out of programs the process executes. If the open
            // fails, `log` is negative and recording stays off.
            s->log = functions().open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            s->faults = parse_faults(std::getenv("TESSARIN_POWERCUT_FAIL"));
        }
        return s;
    }();
    return *instance;
}

bool active()
{
    return settings().log >= 0;
}

// Lexically clean: no ".", "..", or repeated slashes. Never follows links.
std::string clean(const std::string &path)
{
    // Works as a stack: "/a/./b//../c" pushes a, skips ".", pushes b, skips the empty part, pops b
    // for ".." and pushes c, giving "/a/c". A ".." at the top is dropped, as the kernel does at
    // "/".
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t next = path.find('/', at);
        const std::string part = path.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (next == std::string::npos)
            break;
        at = next + 1;
    }
    std::string out;
    for (const std::string &part : parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

// Asks the kernel for the file's present name, so unlike a path remembered from the open it
// follows renames. A file without a name reads as a path ending in " (deleted)". On failure the
// result is empty.
std::string fd_path(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    // readlink() does not end the text with a NUL, so the length has to come from its result.
    return n > 0 ? std::string(target, std::size_t(n)) : std::string();
}

// Resolves a path as the *at calls do: an absolute one ignores dirfd, a relative one starts at the
// working directory or at the folder open on dirfd. With dirfd open on "/data", "x/../y" gives
// "/data/y". The empty result for a null path or a failed getcwd() is one that under_root()
// rejects.
std::string absolute(int dirfd, const char *path)
{
    if (!path)
        return {};
    if (path[0] == '/')
        return clean(path);
    std::string base;
    if (dirfd == AT_FDCWD) {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd))
            return {};
        base = cwd;
    } else {
        base = fd_path(dirfd);
    }
    return clean(base + "/" + path);
}

// The root itself counts: Qt makes its unnamed temporary files in the folder
// of the file it saves, and the station flushes folders.
bool under_root(const std::string &path)
{
    const std::string &root = settings().root;
    // The test after the prefix keeps out siblings: with the root "/data/st", "/data/st/f" passes,
    // while "/data/st2/f" has '2' where the slash must be. An empty root, as when recording is
    // off, matches nothing.
    return !root.empty() && path.compare(0, root.size(), root) == 0
        && (path.size() == root.size() || path[root.size()] == '/');
}

bool tracked(int fd)
{
    const auto &t = settings().tracked;
    return fd >= 0 && std::size_t(fd) < t.size() && t[std::size_t(fd)];
}

// Call it under the lock, like tracked(): growing the vector moves its storage.
void set_tracked(int fd, bool on)
{
    if (fd < 0)
        return;
    auto &t = settings().tracked;
    // The spare 64 entries save a resize for each new descriptor: fd 70 grows the vector to 134.
    if (std::size_t(fd) >= t.size())
        t.resize(std::size_t(fd) + 64, false);
    t[std::size_t(fd)] = on;
}

// One record, appended with one write.
class Record
{
public:
    explicit Record(Kind kind) { _bytes.push_back(char(kind)); }

    // The value is shifted as unsigned, so negative numbers come out as two's complement: 258
    // gives the bytes 02 01 and six zeros, and -1 gives eight ff bytes.
    Record &i64(std::int64_t value)
    {
        for (int i = 0; i < 8; ++i)
            _bytes.push_back(char((std::uint64_t(value) >> (8 * i)) & 0xff));
        return *this;
    }
    Record &bytes(const void *data, std::size_t size)
    {
        i64(std::int64_t(size));
        _bytes.append(static_cast<const char *>(data), size);
        return *this;
    }
    Record &text(const std::string &value) { return bytes(value.data(), value.size()); }

    // Puts the size in front and appends the whole. The size does not count its own four bytes: a
    // Close of fd 5 is 1 + 8 = 9, so 13 bytes go out, starting 09 00 00 00 07 05. Callers hold the
    // lock, which keeps the parts of a record together if the write below has to be continued.
    void emit()
    {
        if (!active())
            return;
        std::string out;
        const std::uint32_t size = std::uint32_t(_bytes.size());
        for (int i = 0; i < 4; ++i)
            out.push_back(char((size >> (8 * i)) & 0xff));
        out += _bytes;
        const char *at = out.data();
        std::size_t left = out.size();
        while (left > 0) {
            const ssize_t n = functions().write(settings().log, at, left);
            // An interrupted write is tried again and a short one is continued; after any other
            // failure the rest of the record is given up.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            at += n;
            left -= std::size_t(n);
        }
    }

private:
    std::string _bytes;
};

// Keeps errno as the real call left it, whatever the logging did.
struct SavedErrno
{
    // Taken at construction and put back at scope exit, so declare it after the real call and
    // before anything that may change errno.
    int value = errno;
    ~SavedErrno() { errno = value; }
};

// Whether this write or flush of a logged descriptor is the one to fail; if
// so it is logged and *error says how. Called under the lock.
bool injected_fault(int fd, bool flush, int *error)
{
    auto &faults = settings().faults;
    // Leaves before the readlink() in fd_path(), so a run without rules does not pay for it.
    if (faults.empty() || !tracked(fd))
        return false;
    const std::string path = fd_path(fd);
    for (Fault &fault : faults) {
        if (fault.flush != flush || (!fault.part.empty() && path.find(fault.part) == std::string::npos))
            continue;
        // Equality makes a rule fire once: with nth = 3 the first two matching calls pass, the
        // third fails, and the fourth raises `seen` to 4 and passes. The rule that fires ends the
        // loop, so rules after it do not count this call.
        if (++fault.seen == fault.nth) {
            *error = fault.error;
            Record(Kind::Fault).i64(fd).i64(fault.error).i64(flush ? 1 : 0).emit();
            return true;
        }
    }
    return false;
}

// Fails the call the way the kernel would.
template<typename Result>
Result failing(int error)
{
    // errno has to be set last, after the Fault record is out, because writing the log may change
    // it.
    errno = error;
    return Result(-1);
}

// The shifted wall clock.
struct Clock
{
    // Zero leaves the clock alone; clock_gettime() and gettimeofday() then do not call shifted().
    std::int64_t offset = 0;
    // In shifted seconds; zero or less means that no crossing is logged.
    std::int64_t midnight = 0;
    // Atomic because clock readings do not take the lock.
    std::atomic<bool> crossed{false};
};

Clock &wall_clock()
{
    // Kept apart from Settings, which reads its values only when a log is set. Like Settings it is
    // not deleted, so the clock still works during exit.
    static Clock *instance = [] {
        auto *c = new Clock;
        if (const char *offset = std::getenv("TESSARIN_POWERCUT_CLOCK_OFFSET"))
            c->offset = std::atoll(offset);
        if (const char *midnight = std::getenv("TESSARIN_POWERCUT_CLOCK_MIDNIGHT"))
            c->midnight = std::atoll(midnight);
        return c;
    }();
    return *instance;
}

std::int64_t shifted(std::int64_t seconds)
{
    Clock &clock = wall_clock();
    seconds += clock.offset;
    // exchange() hands `false` to one thread only, so the crossing is logged once, and the lock is
    // taken just for that reading. It stands after the comparison because an earlier reading would
    // otherwise use up the mark. With offset 3600 and midnight 10000, a real 6399 gives 9999 and
    // logs nothing, and 6400 gives 10000 and logs.
    if (clock.midnight > 0 && seconds >= clock.midnight && !clock.crossed.exchange(true) && active()) {
        std::lock_guard<std::recursive_mutex> guard(lock());
        SavedErrno saved;
        Record(Kind::DayChange).i64(seconds).emit();
    }
    return seconds;
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat() looks at the name itself, so a symbolic link with a missing target still exists.
    return lstat(path.c_str(), &st) == 0;
}

// All the open forms below end here. It decides from the path whether to watch the file, opens it,
// marks the descriptor and writes the record that later records refer to by fd.
int logged_open(int dirfd, const char *path, int flags, mode_t mode)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    const std::string full = active() ? absolute(dirfd, path) : std::string();
    const bool watch = under_root(full);
    // Has to be looked up before the open, since O_CREAT would make the name and hide that it was
    // new. The lock keeps other wrapped calls from making it in between.
    const bool existed = watch && exists(full);
    // openat() serves all forms: with AT_FDCWD it acts as open().
    const int fd = functions().openat(dirfd, path, flags, mode);
    if (!watch || fd < 0) {
        // Numbers are reused, so a mark may be left from a file that was closed by a route other
        // than close() below. Without this, writes to an unrelated file would be logged.
        if (fd >= 0)
            set_tracked(fd, false);
        return fd;
    }
    SavedErrno saved;
    set_tracked(fd, true);
    // O_TMPFILE contains the O_DIRECTORY bit, so all its bits must be compared; a plain `&` test
    // would take the opening of a folder for an unnamed file.
    if ((flags & O_TMPFILE) == O_TMPFILE)
        Record(Kind::OpenUnnamed).i64(fd).text(full).emit();
    else
        Record(Kind::Open).i64(fd).i64(flags).i64(existed ? 0 : 1).text(full).emit();
    return fd;
}

mode_t mode_argument(int flags, va_list args)
{
    // The caller passes a mode only with these flags, and reading an argument that was not passed
    // is undefined. It is read as int and then converted to mode_t.
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
}

void log_write(int fd, std::int64_t offset, const void *data, std::size_t size)
{
    Record(Kind::Write).i64(fd).i64(offset).bytes(data, size).emit();
}

// Gives -1 for a descriptor that cannot seek, such as a pipe.
std::int64_t position(int fd)
{
    return std::int64_t(lseek(fd, 0, SEEK_CUR));
}

// Bytes [offset, offset + size) of a file, read without moving its position.
std::string read_range(int fd, std::int64_t offset, std::size_t size)
{
    // Returns fewer bytes than asked for if the file ends first or a read fails.
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, &out[got], size - got, off_t(offset + std::int64_t(got)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    out.resize(got);
    return out;
}

std::int64_t file_size(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? std::int64_t(st.st_size) : 0;
}

void log_path_op(Kind kind, const std::string &path)
{
    Record(kind).text(path).emit();
}

// For copies that move the output's position: called after the copy, it takes the start as the
// position less the bytes copied. The data is read from the source again, so it matches as long as
// the source has not changed since; the lock holds back other wrapped writes.
void log_copy(int out_fd, int in_fd, std::int64_t in_offset, ssize_t copied)
{
    if (copied <= 0 || !tracked(out_fd))
        return;
    const std::string data = read_range(in_fd, in_offset, std::size_t(copied));
    log_write(out_fd, position(out_fd) - copied, data.data(), data.size());
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    // mode_argument() reads the optional argument, so it must run between va_start and va_end.
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return logged_open(AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return logged_open(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return logged_open(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return logged_open(dirfd, path, flags, mode);
}

// The checked forms that _FORTIFY_SOURCE builds call.
int __open_2(const char *path, int flags)
{
    // These forms have no mode parameter, and 0 stands in for it.
    return logged_open(AT_FDCWD, path, flags, 0);
}
int __open64_2(const char *path, int flags)
{
    return logged_open(AT_FDCWD, path, flags, 0);
}
int __openat_2(int dirfd, const char *path, int flags)
{
    return logged_open(dirfd, path, flags, 0);
}
int __openat64_2(int dirfd, const char *path, int flags)
{
    return logged_open(dirfd, path, flags, 0);
}

int creat(const char *path, mode_t mode)
{
    // creat() is defined as an open with exactly these flags.
    return logged_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
int creat64(const char *path, mode_t mode)
{
    return logged_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

ssize_t write(int fd, const void *data, size_t size)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    int error = 0;
    // Asked before the real call, so a write that is to fail leaves the file and its position
    // untouched.
    if (injected_fault(fd, false, &error))
        return failing<ssize_t>(error);
    const ssize_t n = functions().write(fd, data, size);
    if (n > 0 && active()) {
        SavedErrno saved;
        // The kernel has already moved the position, so the start is the position less n. This
        // also holds for O_APPEND: 100 bytes added to a file of 400 leave the position at 500, and
        // 500 - 100 = 400 is logged. n is used and not `size`, because a write may be short.
        if (tracked(fd))
            log_write(fd, position(fd) - n, data, std::size_t(n));
        else if (fd == STDOUT_FILENO)
            Record(Kind::Console).bytes(data, std::size_t(n)).emit();
    }
    return n;
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    int error = 0;
    if (injected_fault(fd, false, &error))
        return failing<ssize_t>(error);
    // The offset comes from the caller, and the file's position does not move, so position() would
    // be of no use here.
    const ssize_t n = functions().pwrite(fd, data, size, offset);
    if (n > 0 && tracked(fd)) {
        SavedErrno saved;
        log_write(fd, offset, data, std::size_t(n));
    }
    return n;
}

ssize_t pwrite64(int fd, const void *data, size_t size, off64_t offset)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    int error = 0;
    if (injected_fault(fd, false, &error))
        return failing<ssize_t>(error);
    const ssize_t n = functions().pwrite64(fd, data, size, offset);
    // A tracked descriptor implies an open log, since logged_open() marks descriptors only while
    // recording is active.
    if (n > 0 && tracked(fd)) {
        SavedErrno saved;
        log_write(fd, offset, data, std::size_t(n));
    }
    return n;
}

ssize_t writev(int fd, const iovec *parts, int count)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    int error = 0;
    if (injected_fault(fd, false, &error))
        return failing<ssize_t>(error);
    const ssize_t n = functions().writev(fd, parts, count);
    if (n > 0 && (tracked(fd) || fd == STDOUT_FILENO) && active()) {
        SavedErrno saved;
        // Joins the parts into one record and cuts it to what the kernel took: parts of 4 and 6
        // bytes with n = 7 give 10 bytes, cut to 7. The loop stops once n bytes are covered.
        std::string data;
        for (int i = 0; i < count && data.size() < std::size_t(n); ++i)
            data.append(static_cast<const char *>(parts[i].iov_base), parts[i].iov_len);
        data.resize(std::size_t(n));
        if (tracked(fd))
            log_write(fd, position(fd) - n, data.data(), data.size());
        else
            Record(Kind::Console).text(data).emit();
    }
    return n;
}

// The station prints its console lines through stdio; they reach the kernel
// from inside the C library, where write() above never sees them.
size_t fwrite(const void *data, size_t size, size_t count, FILE *stream)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    const size_t n = functions().fwrite(data, size, count, stream);
    if (stream == stdout && n > 0 && active()) {
        SavedErrno saved;
        // fwrite() returns whole items, so the byte count is n * size. The record marks when the
        // text was handed to stdio, which may hold it in its buffer for a while.
        Record(Kind::Console).bytes(data, n * size).emit();
    }
    return n;
}

int fsync(int fd)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    int error = 0;
    if (injected_fault(fd, true, &error))
        return failing<int>(error);
    const int result = functions().fsync(fd);
    // Only a flush that succeeded is logged, so a Sync record means that the kernel reported the
    // data as written. RunEvents relies on this to end its ranges.
    if (result == 0 && tracked(fd)) {
        SavedErrno saved;
        Record(Kind::Sync).i64(fd).i64(0).emit();
    }
    return result;
}

int fdatasync(int fd)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    int error = 0;
    if (injected_fault(fd, true, &error))
        return failing<int>(error);
    const int result = functions().fdatasync(fd);
    if (result == 0 && tracked(fd)) {
        SavedErrno saved;
        // The 1 marks a flush of data only, unlike the 0 of fsync().
        Record(Kind::Sync).i64(fd).i64(1).emit();
    }
    return result;
}

int close(int fd)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    // The mark is read and cleared before the number is given back. Wrapped opens in other threads
    // wait for the lock, so none can get the number and mark it in between.
    const bool was_tracked = tracked(fd);
    set_tracked(fd, false);
    const int result = functions().close(fd);
    // Logged whatever close() returned: Linux releases the descriptor even when it reports an
    // error such as EIO.
    if (was_tracked) {
        SavedErrno saved;
        Record(Kind::Close).i64(fd).emit();
    }
    return result;
}

static int logged_rename(int from_dir, const char *from, int to_dir, const char *to, unsigned flags)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    // The plain call is used where it is enough; renameat2() with flags 0 does the work of
    // renameat().
    const int result = flags == 0 && from_dir == AT_FDCWD && to_dir == AT_FDCWD
                           ? functions().rename(from, to)
                           : functions().renameat2(from_dir, from, to_dir, to, flags);
    if (result == 0 && active()) {
        SavedErrno saved;
        // Resolving the names after the move works because absolute() treats the last part as text
        // and does not look the file up.
        const std::string a = absolute(from_dir, from);
        const std::string b = absolute(to_dir, to);
        // One end under the root is enough: a file moved in or out changes the tree as much as one
        // moved inside it.
        if (under_root(a) || under_root(b))
            Record(Kind::Rename).text(a).text(b).i64(flags).emit();
    }
    return result;
}

int rename(const char *from, const char *to)
{
    return logged_rename(AT_FDCWD, from, AT_FDCWD, to, 0);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    return logged_rename(from_dir, from, to_dir, to, 0);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags)
{
    return logged_rename(from_dir, from, to_dir, to, flags);
}

static int logged_unlink(int dirfd, const char *path, int flags)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    // The name is resolved before the call and kept empty when recording is off, so under_root()
    // below also stands for the active() test.
    const std::string full = active() ? absolute(dirfd, path) : std::string();
    const int result = dirfd == AT_FDCWD && flags == 0 ? functions().unlink(path) : functions().unlinkat(dirfd, path, flags);
    if (result == 0 && under_root(full)) {
        SavedErrno saved;
        // unlinkat() with AT_REMOVEDIR acts as rmdir() and gets the same record kind.
        log_path_op((flags & AT_REMOVEDIR) ? Kind::RemoveDir : Kind::Unlink, full);
    }
    return result;
}

int unlink(const char *path)
{
    return logged_unlink(AT_FDCWD, path, 0);
}

int unlinkat(int dirfd, const char *path, int flags)
{
    return logged_unlink(dirfd, path, flags);
}

int rmdir(const char *path)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    const int result = functions().rmdir(path);
    // A refused removal, of a folder that is not empty for instance, leaves no record.
    if (result == 0 && active()) {
        SavedErrno saved;
        const std::string full = absolute(AT_FDCWD, path);
        if (under_root(full))
            log_path_op(Kind::RemoveDir, full);
    }
    return result;
}

int mkdir(const char *path, mode_t mode)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    const int result = functions().mkdir(path, mode);
    // mkdir() fails for a name that is already there, so a MakeDir record stands for a folder that
    // is new.
    if (result == 0 && active()) {
        SavedErrno saved;
        const std::string full = absolute(AT_FDCWD, path);
        if (under_root(full))
            log_path_op(Kind::MakeDir, full);
    }
    return result;
}

int mkdirat(int dirfd, const char *path, mode_t mode)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    const int result = functions().mkdirat(dirfd, path, mode);
    if (result == 0 && active()) {
        SavedErrno saved;
        // A relative path starts at the folder open on dirfd, not at the working directory.
        const std::string full = absolute(dirfd, path);
        if (under_root(full))
            log_path_op(Kind::MakeDir, full);
    }
    return result;
}

// A hard link: from a path, or from an open descriptor (an unnamed temporary
// file given its name through /proc/self/fd/N or AT_EMPTY_PATH).
static int logged_link(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    const int result = from_dir == AT_FDCWD && to_dir == AT_FDCWD && flags == 0
                           ? functions().link(from, to)
                           : functions().linkat(from_dir, from, to_dir, to, flags);
    if (result != 0 || !active())
        return result;
    SavedErrno saved;
    const std::string target = absolute(to_dir, to);
    // The new name alone decides; the source may lie outside the root.
    if (!under_root(target))
        return result;
    // An unnamed file has no path to log, so its descriptor ties this record to the OpenUnnamed
    // one. With AT_EMPTY_PATH and an empty `from`, from_dir is the file itself; otherwise the
    // number follows the 14 characters of the prefix, so "/proc/self/fd/9" gives 9. A value still
    // at -1 means a link from a path.
    int source_fd = -1;
    if ((flags & AT_EMPTY_PATH) && from && !*from)
        source_fd = from_dir;
    else if (from && std::strncmp(from, "/proc/self/fd/", 14) == 0)
        source_fd = std::atoi(from + 14);
    if (source_fd >= 0)
        Record(Kind::LinkFd).i64(source_fd).text(target).emit();
    else
        Record(Kind::LinkPath).text(absolute(from_dir, from)).text(target).emit();
    return result;
}

int link(const char *from, const char *to)
{
    return logged_link(AT_FDCWD, from, AT_FDCWD, to, 0);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    return logged_link(from_dir, from, to_dir, to, flags);
}

int ftruncate(int fd, off_t length)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    const int result = functions().ftruncate(fd, length);
    if (result == 0 && tracked(fd)) {
        SavedErrno saved;
        // The length may also be greater than before, in which case the file grows with zeros.
        Record(Kind::Truncate).i64(fd).i64(length).emit();
    }
    return result;
}

int ftruncate64(int fd, off64_t length)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    const int result = functions().ftruncate64(fd, length);
    if (result == 0 && tracked(fd)) {
        SavedErrno saved;
        Record(Kind::Truncate).i64(fd).i64(length).emit();
    }
    return result;
}

static int logged_truncate_path(const char *path, std::int64_t length, bool large)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    // `large` chooses the real function that matches the wrapper called; the record is the same
    // for both.
    const int result = large ? functions().truncate64(path, length) : functions().truncate(path, off_t(length));
    if (result == 0 && active()) {
        SavedErrno saved;
        const std::string full = absolute(AT_FDCWD, path);
        if (under_root(full))
            Record(Kind::TruncatePath).text(full).i64(length).emit();
    }
    return result;
}

int truncate(const char *path, off_t length)
{
    return logged_truncate_path(path, length, false);
}

int truncate64(const char *path, off64_t length)
{
    return logged_truncate_path(path, length, true);
}

ssize_t sendfile(int out_fd, int in_fd, off_t *offset, size_t count)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    // Read before the call, which advances *offset, or the input's position if offset is null;
    // afterwards the start of the copied range would be lost.
    const std::int64_t in_at = offset ? std::int64_t(*offset) : position(in_fd);
    const ssize_t n = functions().sendfile(out_fd, in_fd, offset, count);
    // Taken right after the call, because log_copy() is called on failure too and the caller needs
    // the errno of sendfile().
    SavedErrno saved;
    log_copy(out_fd, in_fd, in_at, n);
    return n;
}

ssize_t sendfile64(int out_fd, int in_fd, off64_t *offset, size_t count)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    // As in sendfile(), the start has to be noted before the call moves it.
    const std::int64_t in_at = offset ? std::int64_t(*offset) : position(in_fd);
    const ssize_t n = functions().sendfile64(out_fd, in_fd, offset, count);
    SavedErrno saved;
    log_copy(out_fd, in_fd, in_at, n);
    return n;
}

ssize_t copy_file_range(int in_fd, off64_t *in_offset, int out_fd, off64_t *out_offset, size_t count,
                        unsigned flags)
{
    std::lock_guard<std::recursive_mutex> guard(lock());
    // Both starts are noted before the call advances them. log_copy() would not do here: with
    // out_offset given, the output's position does not move, so the start cannot be worked out
    // from it.
    const std::int64_t in_at = in_offset ? std::int64_t(*in_offset) : position(in_fd);
    const std::int64_t out_at = out_offset ? std::int64_t(*out_offset) : position(out_fd);
    const ssize_t n = functions().copy_file_range(in_fd, in_offset, out_fd, out_offset, count, flags);
    if (n > 0 && tracked(out_fd)) {
        SavedErrno saved;
        // n may be less than `count`, and only the bytes really copied are read back.
        const std::string data = read_range(in_fd, in_at, std::size_t(n));
        log_write(out_fd, out_at, data.data(), data.size());
    }
    return n;
}

// Only FICLONE changes a file's content among the requests the station can
// make; it makes the target a copy of the whole source.
int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    // Passed on unread for other requests, as their meaning depends on the request; for FICLONE it
    // carries the source descriptor as a number.
    void *argument = va_arg(args, void *);
    va_end(args);
    std::lock_guard<std::recursive_mutex> guard(lock());
    const int result = functions().ioctl(fd, request, argument);
    if (result == 0 && request == FICLONE && tracked(fd)) {
        SavedErrno saved;
        const int source = int(reinterpret_cast<std::intptr_t>(argument));
        const std::string data = read_range(source, 0, std::size_t(file_size(source)));
        // The truncation must come before the write, or replaying the log would end with an empty
        // file. In the log, a target of 10 bytes cloned from a source of 4 goes to length 0 and
        // then to 4.
        Record(Kind::Truncate).i64(fd).i64(0).emit();
        log_write(fd, 0, data.data(), data.size());
    }
    return result;
}

int clock_gettime(clockid_t id, timespec *at)
{
    const int result = functions().clock_gettime(id, at);
    // Other clocks, such as CLOCK_MONOTONIC, stay as they are, so measured durations are not
    // affected. With an offset of 0 the midnight is not watched either.
    if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) && wall_clock().offset != 0)
        at->tv_sec = time_t(shifted(at->tv_sec));
    return result;
}

int gettimeofday(timeval *at, void *zone)
{
    const int result = functions().gettimeofday(at, zone);
    // Only the seconds are shifted; the microseconds stay as read.
    if (result == 0 && wall_clock().offset != 0)
        at->tv_sec = time_t(shifted(at->tv_sec));
    return result;
}

time_t time(time_t *out)
{
    timespec now{};
    // This reaches the wrapper above, which already adds the offset and logs the crossing; adding
    // it here again would shift the time twice.
    clock_gettime(CLOCK_REALTIME, &now);
    if (out)
        *out = now.tv_sec;
    return now.tv_sec;
}

} // extern "C"
