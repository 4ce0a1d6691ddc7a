/* Runs one command and prints, on the file descriptor named by its first argument,
 * "wall_s user_s sys_s maxrss_kib status" for it: wall time from the monotonic clock,
 * CPU times and peak RSS from wait4(2), which include the command's own waited-for
 * children, as GNU time reports them, but to the microsecond.
 *
 * A measuring parent must be small: the peak RSS of a child counts the memory of the
 * process it was forked from until its exec, so a child forked from the Python
 * benchmark would show Python's size. This helper is a few hundred KiB.
 *
 * usage: rusage REPORT command [argument...]
 */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds(struct timeval tv) {
    return tv.tv_sec + tv.tv_usec / 1e6;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: rusage REPORT command [argument...]\n");
        return 125;
    }
    FILE* report = fopen(argv[1], "w");
    if (!report) {
        perror(argv[1]);
        return 125;
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid < 0) {
        perror("rusage: fork");
        return 125;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    int status;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) < 0) {
        perror("rusage: wait4");
        return 125;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double wall = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fprintf(report, "%.6f %.6f %.6f %ld %d\n", wall, seconds(ru.ru_utime), seconds(ru.ru_stime),
            ru.ru_maxrss, code);
    fclose(report);
    return code;
}
