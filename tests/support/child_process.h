// Runs a helper program as a child process and collects what it wrote to
// stderr and how it ended: for tests of what happens at a process's exit.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace test_support {

struct Outcome {
    int status = -1;  // as waitpid reports it; -1 when the child could not start
    std::string stderr_text;
};

// arguments: argv of the child, arguments[0] included, ending with null.
inline Outcome run_child(const char* program, const char* const* arguments) {
    Outcome outcome;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return outcome;
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        execv(program, const_cast<char* const*>(arguments));
        _exit(127);
    }
    close(pipe_fds[1]);
    char chunk[512];
    ssize_t n;
    while ((n = read(pipe_fds[0], chunk, sizeof chunk)) > 0) {
        outcome.stderr_text.append(chunk, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    waitpid(child, &outcome.status, 0);
    return outcome;
}

}  // namespace test_support
