/*
 * Offers small process services: touching memory in advance, choosing a scheduling class,
 * sleeping, setting the environment, and reading facts about a process from Linux's /proc. The
 * /proc readers answer with an empty string, an empty vector or false when the entry cannot be
 * read, so a caller cannot tell a vanished process from an unreadable one. Failures are returned
 * to the caller, except in nomem, which ends the process.
 */
#include "qzmlib/process.h"

#include <sched.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void nomem(const char *file, int line)
{
    fprintf(stderr, "\n%s:%d: memory allocation failure\n", file, line);
    exit(1);
}

void mark_memory(long *mem, size_t words)
{
    // Writing each word makes the kernel supply the pages behind it; for 4 words the values are 3,
    // 2, 1, 0.
    for (size_t i = 0; i < words; ++i)
        mem[i] = static_cast<long>(words - 1 - i);
}

// Kept out of line so the stack area really lies below the caller's frame.
__attribute__((noinline)) static void grab_stack(size_t stack_size)
{
    size_t words = stack_size / sizeof(long);
    volatile long *area = static_cast<volatile long *>(__builtin_alloca(words * sizeof(long) + 16));
    mark_memory(const_cast<long *>(area), words);
    __asm__ volatile("" : : "r"(area) : "memory");
}

int grab_memory(size_t stack_size, size_t heap_size)
{
    if (stack_size > 0)
        grab_stack(stack_size);
    if (heap_size > 0) {
        size_t words = heap_size / sizeof(long);
        // The extra long keeps the request above zero bytes when heap_size is less than one long,
        // so null can only mean failure.
        auto *heap = static_cast<long *>(malloc(words * sizeof(long) + sizeof(long)));
        if (heap == nullptr)
            return 0;
        mark_memory(heap, words);
        __asm__ volatile("" : : "r"(heap) : "memory");
        free(heap);
    }
    return 1;
}

int realtime(int priority)
{
    struct sched_param sp {};
    int policy;
    if (priority >= 0) {
        policy = SCHED_RR;
        // Lower numbers rank higher: with a SCHED_RR maximum of 99, priority 0 gives 99 and 5
        // gives 94.
        sp.sched_priority = sched_get_priority_max(SCHED_RR) - priority;
    } else {
        policy = SCHED_OTHER;
        sp.sched_priority = 0;
    }
    return sched_setscheduler(0, policy, &sp) == 0 ? 0 : -2;
}

int tvsleep(long seconds, long microseconds)
{
    if (seconds == 0 && microseconds == 0)
        return 0;
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = microseconds;
    // Without descriptors select is just a timer; a caught signal ends it early with -1.
    return select(0, nullptr, nullptr, nullptr, &tv) < 0 ? -1 : 0;
}

char *putenv2(const char *Name, const char *Value)
{
    if (Name == nullptr || Value == nullptr)
        return nullptr;
    size_t n = strlen(Name), v = strlen(Value);
    auto *s = static_cast<char *>(malloc(n + 1 + v + 1));
    if (s == nullptr)
        return nullptr;
    memcpy(s, Name, n);
    s[n] = '=';
    memcpy(s + n + 1, Value, v + 1);
    // putenv stores the pointer itself, so after success the string must stay allocated for as
    // long as it is in the environment.
    if (putenv(s) != 0) {
        int saved = errno;
        free(s);
        errno = saved;
        return nullptr;
    }
    return s;
}

std::string process_program_name(int pid)
{
    char path[64], target[4096];
    snprintf(path, sizeof path, "/proc/%d/exe", pid);
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0)
        return "";
    // readlink adds no terminator, so the length comes from n. Linux appends " (deleted)" once the
    // executable is unlinked: "/usr/bin/foo (deleted)" yields "foo".
    std::string exe(target, static_cast<size_t>(n));
    static const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.erase(exe.size() - deleted.size());
    size_t slash = exe.rfind('/');
    return slash == std::string::npos ? exe : exe.substr(slash + 1);
}

std::vector<std::string> process_stat_fields(int pid)
{
    std::vector<std::string> fields;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return fields;
    char line[1024];
    bool read = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    // The command name in parentheses may itself hold blanks and ')', so splitting starts after
    // the last one: "12 (a b) S 1" gives "S" and "1", making index 0 the process state.
    const char *paren = read ? strrchr(line, ')') : nullptr;
    if (paren == nullptr)
        return fields;
    for (const char *p = paren + 1;;) {
        while (*p == ' ')
            ++p;
        if (*p == '\0' || *p == '\n')
            break;
        const char *end = p;
        while (*end != '\0' && *end != ' ' && *end != '\n')
            ++end;
        fields.emplace_back(p, static_cast<size_t>(end - p));
        p = end;
    }
    return fields;
}

bool process_runs_as(int pid, uid_t uid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return false;
    char line[256];
    bool runs_as = false;
    while (fgets(line, sizeof line, f) != nullptr) {
        unsigned long real, effective;
        if (sscanf(line, "Uid: %lu %lu", &real, &effective) == 2) {
            // Both must match: a set-uid program with real uid 1000 and effective uid 0 passes for
            // neither.
            runs_as = real == uid && effective == uid;
            break;
        }
    }
    fclose(f);
    return runs_as;
}
