#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varnel {

// Descriptors of BPF objects (maps, links) and the way to close them all.
class KernelObjects {
  public:
    KernelObjects() = default;
    KernelObjects(std::vector<int> fds, std::string note)
        : fds_(std::move(fds)), note_(std::move(note)) {}
    ~KernelObjects();
    KernelObjects(KernelObjects&& other) noexcept
        : fds_(std::move(other.fds_)), note_(std::move(other.note_)) {
        other.fds_.clear();
    }
    KernelObjects& operator=(KernelObjects&&) = delete;
    KernelObjects(const KernelObjects&) = delete;
    KernelObjects& operator=(const KernelObjects&) = delete;

    int operator[](size_t index) const { return fds_[index]; }
    size_t size() const { return fds_.size(); }
    // What the load had to say besides the objects (empty: nothing).
    const std::string& note() const { return note_; }

  private:
    std::vector<int> fds_;
    std::string note_;
};

// What a load does in the loader process: fills `fds` with the descriptors to pass on (at most
// 32), may leave a note (a few hundred bytes at most), and returns nothing, or returns why it
// failed. The descriptors are passed in order.
using LoadInChild =
    std::function<std::optional<std::string>(std::vector<int>& fds, std::string& note)>;

// Runs `load` in a short-lived child process and receives the descriptors it made: loading a
// program relocates it against the running kernel's types, for which libbpf reads the kernel's
// whole BTF (several MiB, held twice while parsing) for a moment; the child holds that memory,
// not this process. Nothing, with the reason in `whyNot`, when the load or the passing failed.
std::optional<KernelObjects> loadInChild(const LoadInChild& load, std::string& whyNot);

// libbpf's diagnostics go to standard error; callers report one line of their own instead.
void quietLibbpf();

}  // namespace varnel
