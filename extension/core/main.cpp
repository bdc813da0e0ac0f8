// VarnelExtension: the flow filter. Starts the flow source and runs until it ends.
//
// In trace mode (--flows FILE) standard output carries the replay's JSON answers, so the
// system's standard-output channel (the "Error: ..." lines and directory errors) is written
// to standard error instead.
//
// VARNEL_ROOT, when set, is put in front of the support directories' paths (for tests and
// unprivileged replays).

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/IPCConnection.h"
#include "core/FilterDataProvider.h"
#include "core/SupportDirectories.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/TraceFlowSource.h"

namespace {

constexpr int kUsageError = 2;

constexpr const char* kUsage =
    "usage: VarnelExtension [--bundle DIR] --flows FILE|- [--stay] [--log-stderr] [--help]\n"
    "  --flows FILE  replay the flows of a JSON Lines trace (- for standard input)\n"
    "  --stay        keep running after the trace has ended\n"
    "  --bundle DIR  the extension's bundle (default: found from the executable)\n"
    "  --log-stderr  also write the system log entries to standard error\n";

struct Options {
    std::optional<std::string> flows;
    std::optional<std::string> bundle;
    bool stay = false;
    bool logStderr = false;
    bool help = false;
};

std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    for (int index = 1; index < argc; ++index) {
        std::string_view argument = argv[index];
        if (argument == "--stay") {
            options.stay = true;
        } else if (argument == "--log-stderr") {
            options.logStderr = true;
        } else if (argument == "--help") {
            options.help = true;
        } else if ((argument == "--flows" || argument == "--bundle") && index + 1 < argc) {
            (argument == "--flows" ? options.flows : options.bundle) = argv[++index];
        } else {
            std::cerr << "VarnelExtension: unexpected argument '" << argument << "'\n" << kUsage;
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Options> options = parseOptions(argc, argv);
    if (!options) {
        return kUsageError;
    }
    if (options->help) {
        std::cout << kUsage;
        return 0;
    }
    if (!options->flows) {
        std::cerr << "VarnelExtension: no flow source: the netfilter source is not available in "
                     "this build; replay a trace with --flows FILE\n"
                  << kUsage;
        return kUsageError;
    }
    std::ifstream file;
    std::istream* input = &std::cin;
    if (*options->flows != "-") {
        file.open(*options->flows);
        if (!file) {
            std::cerr << "VarnelExtension: cannot open " << *options->flows << "\n";
            return kUsageError;
        }
        input = &file;
    }
    varnel::configureLogging("VarnelExtension", options->logStderr);
    varnel::installLogChannels(nullptr, nullptr, &varnel::standardErrorOutput());

    varnel::NSLog("Starting Varnel SysEx");
    const char* root = std::getenv("VARNEL_ROOT");
    varnel::createSupportDirectories(root != nullptr ? root : "");
    varnel::IPCConnection& endpoint = varnel::IPCConnection::instance();
    // The listener opens before the first flow arrives, so that a main application that
    // connects early is accepted. Without it flows are still decided; prompts then find no
    // main application and their flows are allowed.
    const varnel::Bundle bundle =
        varnel::Bundle::mainBundle(options->bundle).value_or(varnel::Bundle::atPath(""));
    if (!endpoint.openListener(bundle)) {
        varnel::NSLog("The control channel is unavailable: no main application can connect");
    }

    varnel::TraceFlowSource source(*input, std::cout, std::cerr, options->stay);
    return source.run(
        [&endpoint] { return std::make_shared<varnel::FilterDataProvider>(endpoint); });
}
