#pragma once

#include <string_view>
#include <unordered_set>

namespace varnel {

// A read-only list of absolute executable paths. Membership is whole-text equality: no case
// folding, no prefix, no path normalisation.
class BuiltinPathList {
  public:
    explicit BuiltinPathList(std::initializer_list<std::string_view> entries) : entries_(entries) {}
    bool contains(std::string_view path) const { return entries_.contains(path); }
    size_t size() const { return entries_.size(); }

  private:
    const std::unordered_set<std::string_view> entries_;
};

// Operating-system daemons whose outbound flows the system option allows.
const BuiltinPathList& systemDaemonPaths();
// The programs through which people run other programs: the terminal application, shells,
// terminal emulators and multiplexers, logins and changes of user, remote-login daemons. Never
// reported as a flow's responsible process, so a program run from a shell is judged by its own
// path.
const BuiltinPathList& ignoredResponsiblePaths();

}  // namespace varnel
