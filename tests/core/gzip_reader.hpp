// Reads a gzip file line by line through the system's `gzip -dc`, started
// without a shell: the path goes to gzip as one argument, so no character in
// it can change what runs. Shared by the tests and benchmarks that read the
// real portfolios.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

namespace quorvel::testing {

class GzipReader {
public:
    explicit GzipReader(const std::string& path) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::string prog = "gzip", flag = "-dc", end = "--", file = path;
        char* argv[] = {prog.data(), flag.data(), end.data(), file.data(), nullptr};
        const bool spawned = posix_spawnp(&pid_, "gzip", &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (!spawned) {
            pid_ = -1;
            close(fds[0]);
            return;
        }
        file_ = fdopen(fds[0], "r");
        if (!file_) close(fds[0]);
    }
    ~GzipReader() {
        if (file_) std::fclose(file_);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    explicit operator bool() const { return file_ != nullptr; }
    // Next line into `buf` (fgets semantics); false at the end.
    bool line(char* buf, int size) { return file_ && std::fgets(buf, size, file_) != nullptr; }

private:
    FILE* file_ = nullptr;
    pid_t pid_ = -1;
};

}  // namespace quorvel::testing
