/*
 * Runs a BPF load in a forked child and brings its descriptors back over a Unix seqpacket socket
 * pair. The child calls the load function and sends one message: "+" with the note and the
 * descriptors attached as SCM_RIGHTS, or "-" with the reason and no descriptors. The parent reads
 * that single message and wraps the descriptors in a KernelObjects, which owns them. It then
 * closes its end and reaps the child. KernelObjects closes every descriptor it still holds when
 * destroyed.
 */
#include "platform/bpf/ChildLoader.h"

#include <bpf/libbpf.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "platform/bpf/KernelValues.h"

namespace varnel {
namespace {

// Sizes the control buffer on both sides. loadInChild rejects a larger set before sending, so
// sendAnswer never writes past its buffer.
constexpr size_t kMaxPassedFds = 32;

// The loader's answer: "+" and the note with the descriptors, or "-" and the reason.
bool sendAnswer(int channel, const std::string& text, const std::vector<int>& fds) {
    iovec data{const_cast<char*>(text.data()), text.size()};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)] = {};
    if (!fds.empty()) {
        message.msg_control = control;
        // The buffer has room for 32 descriptors, but the length covers only those passed: 3
        // descriptors give CMSG_SPACE(12).
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE in the child; the send fails with
    // EPIPE instead.
    return sendmsg(channel, &message, MSG_NOSIGNAL) >= 0;
}

// The descriptors the loader passed and its note, or nothing with the reason in `whyNot`.
std::optional<KernelObjects> receiveAnswer(int channel, std::string& whyNot) {
    char text[512];
    iovec data{text, sizeof text};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t length;
    do {
        // MSG_CMSG_CLOEXEC marks each received descriptor close-on-exec. The loop retries when a
        // signal interrupts the wait.
        length = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    } while (length < 0 && errno == EINTR);
    std::vector<int> fds;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // Payload bytes divided by the size of an int: 3 descriptors make cmsg_len equal
        // CMSG_LEN(12), and (CMSG_LEN(12) - CMSG_LEN(0)) / 4 = 3.
        size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        size_t first = fds.size();
        fds.resize(first + count);
        std::memcpy(fds.data() + first, CMSG_DATA(header), sizeof(int) * count);
    }
    // MSG_CTRUNC means some descriptors were dropped for lack of control space, so the answer is
    // refused rather than returned partly. A lone "+" (length 1) gives an empty note.
    if (length > 0 && text[0] == '+' && (message.msg_flags & MSG_CTRUNC) == 0) {
        return KernelObjects(std::move(fds),
                             std::string(text + 1, static_cast<size_t>(length - 1)));
    }
    // On any failure, the descriptors that did arrive are closed so none are left open.
    for (int fd : fds) close(fd);
    if (length < 0) {
        whyNot = "hearing from the loader: " + errorText(errno);
    } else if (length > 1 && text[0] == '-') {
        whyNot.assign(text + 1, static_cast<size_t>(length - 1));
    } else {
        whyNot = "the loader ended without an answer";
    }
    return std::nullopt;
}

int ignoreLibbpf(libbpf_print_level, const char*, va_list) { return 0; }

}  // namespace

KernelObjects::~KernelObjects() {
    // A moved-from instance has an empty list, so each descriptor is closed exactly once.
    for (int fd : fds_) close(fd);
}

void quietLibbpf() { libbpf_set_print(ignoreLibbpf); }

std::optional<KernelObjects> loadInChild(const LoadInChild& load, std::string& whyNot) {
    int channel[2];
    // SOCK_SEQPACKET keeps the answer one message together with its descriptors. SOCK_CLOEXEC
    // keeps the channel out of any program either side execs.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
        whyNot = "a channel to the loader: " + errorText(errno);
        return std::nullopt;
    }
    pid_t loader = fork();
    if (loader == 0) {
        close(channel[0]);
        std::vector<int> fds;
        std::string note;
        std::optional<std::string> failure = load(fds, note);
        // Checked in the child so it never attaches more descriptors than the receiver's control
        // buffer can hold.
        if (!failure && fds.size() > kMaxPassedFds) failure = "too many descriptors to pass on";
        sendAnswer(channel[1], failure ? "-" + *failure : "+" + note,
                   failure ? std::vector<int>{} : fds);
        // _exit skips atexit handlers and static destructors copied from the parent. The child's
        // own descriptors close on exit, while the copies the parent received stay open.
        _exit(0);
    }
    // The parent drops the child's end before reading, so recvmsg sees end of stream if the child
    // exits without sending. Doing this before the fork-failure check covers both paths.
    close(channel[1]);
    if (loader < 0) {
        whyNot = "starting the loader: " + errorText(errno);
        close(channel[0]);
        return std::nullopt;
    }
    std::optional<KernelObjects> objects = receiveAnswer(channel[0], whyNot);
    close(channel[0]);
    // Reaps the child so it does not remain a zombie, retrying if a signal interrupts the wait.
    while (waitpid(loader, nullptr, 0) < 0 && errno == EINTR) {
    }
    return objects;
}

}  // namespace varnel
