// SPDX-License-Identifier: MIT
// Preloaded into the station by bench_line --slow-flush MS:EVERY: a disk whose
// flush now and then takes far longer than usual. Every EVERY-th call of
// fdatasync or fsync in the process waits MS milliseconds before it flushes.
// The setting comes in the variable TESSARIN_SLOW_FLUSH as "MS:EVERY".
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>

namespace {

long delay_ms = 0;
long every = 0;
std::atomic<long> calls{0};

__attribute__((constructor)) void read_setting()
{
    const char *setting = std::getenv("TESSARIN_SLOW_FLUSH");
    if (!setting)
        return;
    char *end = nullptr;
    const long ms = std::strtol(setting, &end, 10);
    if (!end || *end != ':')
        return;
    const long n = std::strtol(end + 1, nullptr, 10);
    if (ms > 0 && n > 0) {
        delay_ms = ms;
        every = n;
    }
}

void maybe_wait()
{
    if (every <= 0 || (calls.fetch_add(1) + 1) % every != 0)
        return;
    timespec left{delay_ms / 1000, (delay_ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

template<typename Function>
Function next_definition(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int fdatasync(int fd)
{
    static const auto real = next_definition<int (*)(int)>("fdatasync");
    maybe_wait();
    return real(fd);
}

extern "C" int fsync(int fd)
{
    static const auto real = next_definition<int (*)(int)>("fsync");
    maybe_wait();
    return real(fd);
}
