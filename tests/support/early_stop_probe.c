// Placed beside a program as its "7z.so", which the program loads early in
// its start: once loaded, it writes which of the process's threads block the
// signal named in KAVRIN_EARLY_STOP (a number) to the file named in
// KAVRIN_EARLY_STOP_REPORT, one "name blocked|open" line per thread, and
// sends the process that signal. Where the loading thread blocks it, it waits
// there for the process to end by it; otherwise the program goes on. It has
// none of the library's entry points, so the program then loads the system's
// copy.
#define _GNU_SOURCE
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Whether the thread's blocked mask, as /proc shows it, holds the signal.
static int blockedIn(const char* task, int sig, char* name, size_t nameSize) {
    char path[256];
    snprintf(path, sizeof path, "/proc/self/task/%s/status", task);
    FILE* status = fopen(path, "r");
    if (!status) return -1;
    char line[256];
    int blocked = -1;
    name[0] = '\0';
    while (fgets(line, sizeof line, status)) {
        if (strncmp(line, "Name:", 5) == 0) {
            const char* at = line + 5;
            while (*at == ' ' || *at == '\t') ++at;
            snprintf(name, nameSize, "%s", at);
            name[strcspn(name, "\n")] = '\0';
        }
        if (strncmp(line, "SigBlk:", 7) == 0) blocked = (int)((strtoull(line + 7, NULL, 16) >> (sig - 1)) & 1);
    }
    fclose(status);
    return blocked;
}

__attribute__((constructor)) static void stopEarly(void) {
    const char* number = getenv("KAVRIN_EARLY_STOP");
    const char* report = getenv("KAVRIN_EARLY_STOP_REPORT");
    if (!number || !report) return;
    const int sig = atoi(number);
    FILE* out = fopen(report, "w");
    DIR* tasks = opendir("/proc/self/task");
    if (out && tasks) {
        for (struct dirent* task; (task = readdir(tasks));) {
            if (task->d_name[0] == '.') continue;
            char name[64];
            const int blocked = blockedIn(task->d_name, sig, name, sizeof name);
            fprintf(out, "%s %s\n", name, blocked == 1 ? "blocked" : "open");
        }
    }
    if (tasks) closedir(tasks);
    if (out) fclose(out);
    sigset_t current;
    sigemptyset(&current);
    pthread_sigmask(SIG_BLOCK, NULL, &current);
    kill(getpid(), sig);
    // Blocked here, the signal waits for the thread that takes it.
    if (sigismember(&current, sig))
        for (;;) pause();
}
