#pragma once

#include <optional>
#include <string>

#include "platform/bundle/InfoPlist.h"

namespace varnel {

// A program's bundle: a directory `<bundle>/Contents/` holding `MacOS/<program>` and
// `Info.plist`.
class Bundle {
  public:
    // The bundle at dir. Its information dictionary is empty when Info.plist is missing or
    // unreadable, so every setting read from it is absent.
    static Bundle atPath(const std::string& dir);

    // The running program's own bundle: overrideDir when given (the programs' `--bundle DIR`),
    // otherwise the bundle that contains the executable behind /proc/self/exe, links resolved.
    // Absent when the executable does not sit at `<bundle>/Contents/MacOS/<name>`.
    static std::optional<Bundle> mainBundle(const std::optional<std::string>& overrideDir);

    // The bundle directory for an executable path `<bundle>/Contents/MacOS/<name>`, or absent.
    static std::optional<std::string> bundlePathForExecutable(const std::string& executable);

    const std::string& bundlePath() const { return bundlePath_; }
    const InfoDictionary& infoDictionary() const { return infoDictionary_; }

  private:
    Bundle(std::string bundlePath, InfoDictionary infoDictionary)
        : bundlePath_(std::move(bundlePath)), infoDictionary_(std::move(infoDictionary)) {}

    std::string bundlePath_;
    InfoDictionary infoDictionary_;
};

}  // namespace varnel
