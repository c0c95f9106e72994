/*
 * Runs a command RUNS times with its stdout drained through a pipe, and
 * prints "MEAN_WALL_US MAX_RSS_KB" for it. A run that does not exit with
 * status 0 fails the measurement, so that a command failing fast is never
 * taken for a fast one.
 * usage: measure RUNS CMD [ARG...]
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    int runs = atoi(argv[1]);
    double total_us = 0;
    long max_rss = 0;
    for (int r = 0; r < runs; ++r) {
        int p[2];
        if (pipe(p) != 0)
            return 1;
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
            execvp(argv[2], argv + 2);
            _exit(127);
        }
        close(p[1]);
        char buf[65536];
        while (read(p[0], buf, sizeof buf) > 0)
            ;
        close(p[0]);
        int status;
        struct rusage ru;
        if (pid < 0 || wait4(pid, &status, 0, &ru) != pid)
            return 1;
        clock_gettime(CLOCK_MONOTONIC, &t1);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "measure: %s ended with status %d on run %d\n", argv[2],
                    WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), r + 1);
            return 1;
        }
        total_us += (double)(t1.tv_sec - t0.tv_sec) * 1e6 + (double)(t1.tv_nsec - t0.tv_nsec) / 1e3;
        if (ru.ru_maxrss > max_rss)
            max_rss = ru.ru_maxrss;
    }
    printf("%.1f %ld\n", total_us / runs, max_rss);
    return 0;
}
