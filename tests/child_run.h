// Runs a piece of a test in a forked child and keeps what it wrote to
// standard error and how it ended, with a time limit: a child that hangs is
// killed and reported as such rather than hanging the test.
#ifndef CALLSNAP_TEST_CHILD_RUN_H
#define CALLSNAP_TEST_CHILD_RUN_H

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

struct child_outcome {
    bool finished = false; // false: killed at the time limit
    int status = 0;        // as waitpid gives it
    std::string errors;    // standard error
};

inline int terminating_signal(child_outcome const& outcome)
{
    return outcome.finished && WIFSIGNALED(outcome.status) ? WTERMSIG(outcome.status) : 0;
}

// How often `part` occurs in `text`.
inline size_t count_of(std::string const& text, std::string const& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Anything the child leaves running (its own children) holds the pipe open
// too; the limit covers them.
template <typename Body>
child_outcome run_in_child(Body body, int limit_seconds = 60)
{
    child_outcome outcome;
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        return outcome;
    pid_t const pid = fork();
    if (pid == 0) {
        close(pipe_ends[0]);
        dup2(pipe_ends[1], STDERR_FILENO);
        close(pipe_ends[1]);
        rlimit const no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        body();
        _exit(0);
    }
    close(pipe_ends[1]);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long const left_ms = limit_seconds * 1000L - ((now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L);
        pollfd wait_for = {pipe_ends[0], POLLIN, 0};
        if (left_ms <= 0 || poll(&wait_for, 1, static_cast<int>(left_ms)) == 0)
            break;
        char buffer[4096];
        ssize_t const n = read(pipe_ends[0], buffer, sizeof buffer);
        if (n <= 0) {
            outcome.finished = true;
            break;
        }
        outcome.errors.append(buffer, static_cast<size_t>(n));
    }
    close(pipe_ends[0]);
    if (!outcome.finished)
        kill(pid, SIGKILL);
    waitpid(pid, &outcome.status, 0);
    return outcome;
}

#endif
