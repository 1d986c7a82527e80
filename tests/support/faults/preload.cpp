// Preloaded (LD_PRELOAD) into zarn-efi or pravel by a test, to make a fault inside the program
// itself exact. It acts only in the process whose executable's file name is $FAULT_EXE, and
// takes itself out of LD_PRELOAD there, so no child loads it.
//   FAULT_WRITE_FILE=<name>  write(2) and writev(2) to a file whose name (last element) is
//                            <name> fail with ENOSPC, as on a full disk. A <name> ending in
//                            '*' matches every name that begins with what precedes the '*'
//                            (".overrides-*": the staged copies of overrides).
//   FAULT_RENAME_SIGNAL=<name>  right after a rename to a file of that name (matched the same
//                            way, so "*" is every rename) succeeds, the process raises SIGTERM
//                            (or $FAULT_SIGNAL, a number).
//   FAULT_NO_RENAME_FLAGS=1  renameat2(2) with any flag fails with EINVAL, as on a file system
//                            that takes none (FAT through FUSE, NFS, CIFS); not counted.
// Each also counts: FAULT_AFTER=<n> lets the first n matching calls through.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool active = false;
const char* write_name = nullptr;
const char* rename_name = nullptr;
bool no_rename_flags = false;
int signal_number = SIGTERM;
long let_through = 0;

const char* last_element(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The last element of `path` is `pattern`, or begins with what precedes its trailing '*'.
bool name_matches(const char* path, const char* pattern)
{
    const char* name = last_element(path);
    const std::size_t length = std::strlen(pattern);
    if (length > 0 && pattern[length - 1] == '*')
        return std::strncmp(name, pattern, length - 1) == 0;
    return std::strcmp(name, pattern) == 0;
}

bool fd_is_target(int fd)
{
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    return name_matches(target, write_name);
}

// Whether this matching call is the one to fail.
bool strike()
{
    if (let_through > 0) {
        --let_through;
        return false;
    }
    return true;
}

__attribute__((constructor)) void setup()
{
    const char* exe_name = std::getenv("FAULT_EXE");
    if (!exe_name)
        return;
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return;
    exe[n] = '\0';
    if (std::strcmp(last_element(exe), exe_name) != 0)
        return;
    active = true;
    ::unsetenv("LD_PRELOAD");
    write_name = std::getenv("FAULT_WRITE_FILE");
    rename_name = std::getenv("FAULT_RENAME_SIGNAL");
    no_rename_flags = std::getenv("FAULT_NO_RENAME_FLAGS") != nullptr;
    if (const char* s = std::getenv("FAULT_SIGNAL"))
        signal_number = std::atoi(s);
    if (const char* s = std::getenv("FAULT_AFTER"))
        let_through = std::atol(s);
}

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void after_rename(int result, const char* to)
{
    if (result == 0 && active && rename_name && name_matches(to, rename_name) && strike())
        ::raise(signal_number);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t count)
{
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (active && write_name && fd_is_target(fd) && strike()) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buf, count);
}

ssize_t writev(int fd, const struct iovec* iov, int count)
{
    static auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    if (active && write_name && fd_is_target(fd) && strike()) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, iov, count);
}

int rename(const char* from, const char* to)
{
    static auto real = next<int (*)(const char*, const char*)>("rename");
    const int result = real(from, to);
    after_rename(result, to);
    return result;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to)
{
    static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    const int result = real(from_dir, from, to_dir, to);
    after_rename(result, to);
    return result;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags)
{
    static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    if (active && no_rename_flags && flags != 0) {
        errno = EINVAL;
        return -1;
    }
    const int result = real(from_dir, from, to_dir, to, flags);
    after_rename(result, to);
    return result;
}

}  // extern "C"
