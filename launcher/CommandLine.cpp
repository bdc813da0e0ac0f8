/*
 * Reads the launcher's arguments in one left-to-right pass into CommandLineOptions. It stops at
 * the first argument it does not accept and writes the reason through `error`, which it never
 * checks for null.
 */
#include "launcher/CommandLine.h"

namespace varnel::launcher {

namespace {

constexpr std::string_view kBundleOption = "--bundle";
constexpr std::string_view kBundleOptionWithValue = "--bundle=";

}  // namespace

std::optional<CommandLineOptions> parseCommandLine(const std::vector<std::string>& args,
                                                   std::string* error) {
    CommandLineOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::optional<std::string> bundle;
        if (arg == "--help") {
            options.help = true;
        } else if (arg == "--log-stderr") {
            options.logStderr = true;
        } else if (arg == kBundleOption) {
            // Testing for a following argument before `++i` keeps the read in range. Whatever
            // follows is taken as the directory, so "--bundle --help" sets the path to "--help".
            if (i + 1 == args.size()) {
                *error = "option --bundle needs a directory";
                return std::nullopt;
            }
            bundle = args[++i];
        } else if (arg.starts_with(kBundleOptionWithValue)) {
            bundle = arg.substr(kBundleOptionWithValue.size());
        } else {
            *error = "unknown argument '" + arg + "'";
            return std::nullopt;
        }
        // Both spellings of the option meet here, so an empty directory such as "--bundle=" is
        // rejected once for both, and a later --bundle replaces an earlier one.
        if (bundle) {
            if (bundle->empty()) {
                *error = "option --bundle needs a directory";
                return std::nullopt;
            }
            options.bundlePath = std::move(bundle);
        }
    }
    return options;
}

}  // namespace varnel::launcher
