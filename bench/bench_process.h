// Two-process benchmarks: the peer process is this same binary started
// again with --peer=ROLE PORT.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern char **environ;

namespace bench {

inline std::string &selfPath()
{
    static std::string path;
    return path;
}

// Call first thing in main(). Returns true when this process is a peer;
// role and port are then set.
inline bool parsePeerArguments(int argc, char **argv, std::string &role, unsigned short &port)
{
    char exe[4096];
    const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    selfPath() = len > 0 ? std::string(exe, size_t(len)) : std::string(argv[0]);
    if (argc >= 3 && std::strncmp(argv[1], "--peer=", 7) == 0) {
        role = argv[1] + 7;
        port = static_cast<unsigned short>(std::atoi(argv[2]));
        return true;
    }
    return false;
}

inline pid_t spawnPeer(const std::string &role, unsigned short port)
{
    const std::string roleArg = "--peer=" + role;
    const std::string portArg = std::to_string(port);
    const std::string &self = selfPath();
    char *argv[] = { const_cast<char *>(self.c_str()), const_cast<char *>(roleArg.c_str()),
                     const_cast<char *>(portArg.c_str()), nullptr };
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    return pid;
}

// True when the peer ended with exit code 0.
inline bool reapPeer(pid_t pid)
{
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace bench
