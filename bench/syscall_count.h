#pragma once
// Counts the system calls a program makes, its threads and children
// included, by tracing it (ptrace) from start to end: how many of each kind,
// and how many of them failed. Slows the program down: take its time from a
// run of its own.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

struct SystemCalls {
    std::map<long, std::size_t> made;    // by number
    std::map<long, std::size_t> failed;  // of those, the ones that failed
    int status = -1;                     // the program's wait status
    bool traced = false;                 // false when it could not be traced
    std::size_t total() const {
        std::size_t sum = 0;
        for (const auto& [number, count] : made) sum += count;
        return sum;
    }
};

// The name of a system call of x86_64 that a file operation makes.
inline std::string systemCallName(long number) {
    static const std::map<long, const char*> names = {
        {0, "read"},         {1, "write"},         {3, "close"},          {4, "stat"},
        {5, "fstat"},        {6, "lstat"},         {8, "lseek"},          {9, "mmap"},
        {11, "munmap"},      {17, "pread64"},      {21, "access"},        {72, "fcntl"},
        {74, "fsync"},       {82, "rename"},       {83, "mkdir"},         {84, "rmdir"},
        {87, "unlink"},      {89, "readlink"},     {90, "chmod"},         {91, "fchmod"},
        {202, "futex"},      {217, "getdents64"},  {221, "fadvise64"},    {257, "openat"},
        {258, "mkdirat"},    {262, "newfstatat"},  {263, "unlinkat"},     {264, "renameat"},
        {265, "linkat"},     {267, "readlinkat"},  {280, "utimensat"},    {316, "renameat2"},
        {326, "copy_file_range"}, {332, "statx"},  {39, "getpid"},        {439, "faccessat2"},
    };
    auto found = names.find(number);
    return found != names.end() ? found->second : "call " + std::to_string(number);
}

// Runs the program (the first argument, a path) with its output sent away,
// traced to its end.
inline SystemCalls countSystemCalls(const std::vector<std::string>& args) {
    SystemCalls calls;
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) return calls;
    if (child == 0) {
        if (std::FILE* sink = std::freopen("/dev/null", "w", stdout)) (void)sink;
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
        raise(SIGSTOP);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return calls;
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                         PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(options)) != 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return calls;
    }
    calls.traced = true;
    std::set<pid_t> known{child};
    std::map<pid_t, long> current;  // the call each thread is in
    ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
    for (;;) {
        const pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;  // none left
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (pid == child) calls.status = status;
            known.erase(pid);
            current.erase(pid);
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        int signal = WSTOPSIG(status);
        const int event = status >> 16;
        if (signal == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) > 0) {
                if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                    const long number = static_cast<long>(info.entry.nr);
                    ++calls.made[number];
                    current[pid] = number;
                } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && info.exit.is_error) {
                    if (auto in = current.find(pid); in != current.end()) ++calls.failed[in->second];
                }
            }
            signal = 0;
        } else if (event != 0) {
            signal = 0;  // a new thread or process, or an exec: traced on
        } else if (signal == SIGSTOP && known.insert(pid).second) {
            signal = 0;  // a new thread's first stop
        }
        known.insert(pid);
        ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
    return calls;
}
