/*
 * Runs external programs directly with posix_spawn and collects what they print. run opens two
 * close-on-exec pipes and spawns argv[0] with stdin from /dev/null and stdout and stderr on the
 * pipes' write ends. The child's environment holds only a fixed PATH and LC_ALL=C. run then closes
 * its own write ends, reads both pipes through drain and reaps the child for its exit status.
 * findSystemTool looks a tool up in two system directories, and describeFailure turns an argv and
 * its result into one line of error text.
 */
#include "platform/netfilter/CommandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace varnel {
namespace {

// Owns both ends of a pipe. O_CLOEXEC keeps these descriptors out of the spawned program, which
// holds only the dup2 copies. When pipe2 fails, both ends are -1, so valid() is false and closing
// does nothing.
class Pipe {
  public:
    Pipe() {
        if (pipe2(fds_.data(), O_CLOEXEC) != 0) fds_ = {-1, -1};
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool valid() const { return fds_[0] >= 0; }
    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }
    // Resetting the end to -1 after closing makes the destructor's later close of the same end a
    // no-op.
    void closeEnd(int end) {
        if (fds_[end] >= 0) close(fds_[end]);
        fds_[end] = -1;
    }

  private:
    std::array<int, 2> fds_{};
};

// Reads both pipes to their ends, whichever the child fills first.
void drain(Pipe& out, Pipe& err, CommandResult& result) {
    std::array<pollfd, 2> fds = {pollfd{out.readEnd(), POLLIN, 0},
                                 pollfd{err.readEnd(), POLLIN, 0}};
    std::array<std::string*, 2> sinks = {&result.output, &result.errorOutput};
    // Counts the pipes not yet at end of file; a retired pipe's fd is set to -1, which poll skips.
    int open = 2;
    while (open > 0) {
        // Waits with no timeout. An interrupting signal retries; any other poll error returns with
        // whatever was read so far.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            // revents also reports POLLHUP, so a pipe whose writer has closed is read once more,
            // and that zero-length read retires it.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

class SystemCommandRunner final : public CommandRunner {
  public:
    CommandResult run(const std::vector<std::string>& argv) override {
        CommandResult result;
        if (argv.empty()) {
            result.errorOutput = "no program given";
            return result;
        }
        Pipe out;
        Pipe err;
        // If either pipe failed, the run ends here with exitStatus still -1.
        if (!out.valid() || !err.valid()) {
            result.errorOutput = std::string("pipe: ") + strerror(errno);
            return result;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out.writeEnd(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err.writeEnd(), STDERR_FILENO);

        std::vector<char*> args;
        // The argv strings outlive the spawn, so their own buffers serve as the argument array,
        // which ends with a null pointer.
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        // This is the child's whole environment; nothing is inherited from this process.
        char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        char locale[] = "LC_ALL=C";
        char* environment[] = {path, locale, nullptr};

        pid_t pid = -1;
        int spawnError =
            posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environment);
        // The file actions are freed whether or not the spawn succeeded.
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself rather than setting errno.
        if (spawnError != 0) {
            result.errorOutput = "cannot run " + argv[0] + ": " + strerror(spawnError);
            return result;
        }
        // The parent must close its copies of the write ends before draining, or read would never
        // see end of file while this process still holds a writer.
        out.closeEnd(1);
        err.closeEnd(1);
        // Both pipes are drained before waitpid, so a child that fills a pipe buffer is not left
        // blocked on a write while the parent waits for it to exit.
        drain(out, err, result);
        int status = 0;
        // If waitpid fails other than by EINTR, the output is returned with exitStatus -1.
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return result;
        }
        // A child killed by a signal keeps exitStatus -1.
        if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
        return result;
    }
};

}  // namespace

// One shared runner, built on first use; it keeps no state from one run to the next.
CommandRunner& systemCommandRunner() {
    static SystemCommandRunner runner;
    return runner;
}

// Tries only /usr/sbin and then /sbin, and accepts only a file this process may execute; the first
// hit wins.
std::optional<std::string> findSystemTool(std::string_view name) {
    for (const char* directory : {"/usr/sbin/", "/sbin/"}) {
        std::string path = directory + std::string(name);
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

// Joins the arguments with single spaces inside quotes. It then adds the exit status, or, when
// that is negative, that the program did not run to completion. Last comes the error output with
// its trailing newlines removed, if anything of it is left.
std::string describeFailure(const std::vector<std::string>& argv, const CommandResult& result) {
    std::string command;
    for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
    std::string text = "'" + command + "' ";
    text += result.exitStatus >= 0 ? "exited with status " + std::to_string(result.exitStatus)
                                   : std::string("did not run to completion");
    std::string detail = result.errorOutput;
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    if (!detail.empty()) text += ": " + detail;
    return text;
}

}  // namespace varnel
