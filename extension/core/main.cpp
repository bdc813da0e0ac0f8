// VarnelExtension: the flow filter. Starts the flow source and runs until it ends.
//
// With --flows nfqueue (the default for root) it is the real firewall: SIGTERM and SIGINT are
// taken by a thread of their own (blocked everywhere else before any thread starts), which
// stops the source; the source then lets every held packet pass, removes its rules, and the
// program exits 0. SIGUSR1 writes the flow-stage counters (how many flows passed each stage
// and their mean time there) to the system log; they are written at exit too.
//
// In trace mode (--flows FILE) standard output carries the replay's JSON answers, so the
// system's standard-output channel (the "Error: ..." lines and directory errors) is written
// to standard error instead.
//
// The real firewall first tries to have the kernel record every socket's owner, keep a table
// of the processes and answer repeated outbound connections from its verdict cache (eBPF, see
// platform/bpf); when it cannot (older kernel, no privilege, built without it, or --no-bpf) it
// says so in one log line each, reads /proc instead and every new connection takes the queue.
//
// Fail-closed (--fail-closed, or VarnelFailClosed true in the bundle's Info.plist): the rules
// have no queue-bypass and the kernel's programs are pinned, so that while the extension is
// gone (crashed, killed) only loopback connections and those the cache allows pass. A clean
// stop removes all of it; --remove-fail-closed removes what a dead one left.
//
// Every thread allocates from one malloc arena: the flow path allocates on few threads, and an
// arena per thread would keep the free memory of each of them (connections, queues) apart.
//
// VARNEL_ROOT, when set, is put in front of the support directories' paths (for tests and
// unprivileged replays).

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "control/IPCConnection.h"
#include "core/FilterDataProvider.h"
#include "core/FilterState.h"
#include "core/SupportDirectories.h"
#include "platform/bpf/ProcessTable.h"
#include "platform/bpf/SocketOwnerMap.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/Log.h"
#include "platform/dispatch/StageCounters.h"
#include "platform/flow/TraceFlowSource.h"
#include "platform/netfilter/CommandRunner.h"
#include "platform/netfilter/NetfilterRules.h"
#include "platform/netfilter/NfqueueFlowSource.h"
#include "platform/process/LinuxProcessQueries.h"

namespace {

constexpr int kUsageError = 2;
constexpr const char* kNfqueueFlows = "nfqueue";
constexpr uint16_t kDefaultQueue = 4200;
constexpr uint16_t kMaxReaders = 16;

constexpr const char* kUsage =
    "usage: VarnelExtension [--bundle DIR] [--flows nfqueue|FILE|-] [--queue N] [--readers N]\n"
    "                       [--no-bpf] [--no-verdict-cache] [--fail-closed] [--stay]\n"
    "                       [--log-stderr] [--help]\n"
    "       VarnelExtension --remove-fail-closed [--queue N]\n"
    "  --flows nfqueue  filter this machine's connections through netfilter (needs root; the\n"
    "                   default when run as root); stops cleanly on SIGTERM and SIGINT;\n"
    "                   SIGUSR1 logs how long each stage of a flow takes\n"
    "  --queue N        the netfilter queue number (default 4200)\n"
    "  --readers N      threads reading the queue, 1 to 16 (default 2)\n"
    "  --no-bpf         find the programs owning sockets through /proc only, without the\n"
    "                   kernel's record of socket owners and its verdict cache (eBPF)\n"
    "  --no-verdict-cache  queue every new connection: the kernel does not repeat decisions\n"
    "  --fail-closed    while the extension is gone (crashed, killed), drop new connections\n"
    "                   but loopback ones and those the kernel's cache allows (also\n"
    "                   VarnelFailClosed in the bundle's Info.plist); a clean stop undoes it\n"
    "  --remove-fail-closed  remove the rules and kernel programs a dead extension of queue N\n"
    "                   left (the way out when it locked the network), then exit\n"
    "  --flows FILE     replay the flows of a JSON Lines trace (- for standard input; a trace\n"
    "                   file called nfqueue is ./nfqueue)\n"
    "  --stay           keep running after the trace has ended\n"
    "  --bundle DIR  the extension's bundle (default: found from the executable)\n"
    "  --log-stderr  also write the system log entries to standard error\n";

// The kernel's record of socket owners and its verdict cache, or nothing (with one log line
// saying why). Programs a dead run pinned are removed first in any case: they would answer
// from decisions of the past.
std::shared_ptr<varnel::KernelFlowPrograms> openKernelPrograms(
    bool disabled, bool cache, bool failClosed, uint16_t queue,
    const varnel::ProcessRecords* processes) {
    std::string pinDirectory = varnel::kernelPinDirectory(queue);
    std::string whyNot;
    if (!varnel::removeKernelPins(pinDirectory, whyNot)) varnel::NSLog(whyNot);
    whyNot = "--no-bpf";
    std::shared_ptr<varnel::KernelFlowPrograms> programs;
    if (!disabled) {
        programs = varnel::openKernelFlowPrograms({.verdictCache = cache,
                                                   .pinDirectory = failClosed ? pinDirectory : "",
                                                   .processes = processes},
                                                  whyNot);
    }
    if (!programs) {
        varnel::NSLog("Kernel socket-owner tracking unavailable (" + whyNot +
                      "); finding socket owners through /proc, every new connection is queued");
        return nullptr;
    }
    varnel::NSLog(cache ? "Kernel socket-owner tracking on"
                        : "Kernel socket-owner tracking on, its verdict cache off "
                          "(--no-verdict-cache): every new connection is queued");
    if (std::optional<std::string> failure = programs->pinFailure()) {
        varnel::NSLog("The kernel's verdict cache ends with the extension (" + *failure +
                      "): while it is gone only loopback connections pass");
    }
    return programs;
}

// Fail-closed when asked on the command line or by the bundle's Info.plist.
bool failClosedSetting(bool commandLine, const varnel::Bundle& bundle) {
    const varnel::PlistValue* value = bundle.infoDictionary().valueAt({"VarnelFailClosed"});
    const bool* inBundle = value ? std::get_if<bool>(&value->value) : nullptr;
    return commandLine || (inBundle != nullptr && *inBundle);
}

// Removes what a fail-closed extension of `queue` left when it died: its rules and its pinned
// programs. 0 when nothing of them is left.
int removeFailClosed(uint16_t queue) {
    std::string error;
    bool removed = varnel::removeKernelPins(varnel::kernelPinDirectory(queue), error);
    if (!removed) std::cerr << "VarnelExtension: " << error << "\n";
    varnel::NetfilterRuleSettings settings;
    settings.queueNumber = queue;
    varnel::NetfilterRules rules(settings, varnel::systemCommandRunner());
    if (!rules.remove(&error)) {
        std::cerr << "VarnelExtension: " << error << "\n";
        removed = false;
    }
    if (removed) std::cout << "Removed Varnel's netfilter rules and kernel programs\n";
    return removed ? 0 : 1;
}

// The kernel's process table, or nothing (with one log line saying why).
std::shared_ptr<const varnel::ProcessRecords> openProcessRecords(bool disabled) {
    std::string whyNot = "--no-bpf";
    std::unique_ptr<varnel::ProcessRecords> records;
    if (!disabled) records = varnel::openProcessTable(whyNot);
    if (records) {
        varnel::NSLog("Kernel process table on");
    } else {
        varnel::NSLog("Kernel process table unavailable (" + whyNot +
                      "); reading processes from /proc");
    }
    return records;
}

struct Options {
    std::optional<std::string> flows;
    std::optional<std::string> bundle;
    uint16_t queue = kDefaultQueue;
    unsigned readers = varnel::NfqueueFlowSettings{}.readers;
    bool stay = false;
    bool noBpf = false;
    bool noVerdictCache = false;
    bool failClosed = false;
    bool removeFailClosed = false;
    bool logStderr = false;
    bool help = false;
};

// A decimal number from 0 to 65535, digits only.
std::optional<uint16_t> parseSmallNumber(std::string_view text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos) {
        return std::nullopt;
    }
    unsigned long value = std::stoul(std::string(text));
    return value <= 65535 ? std::optional<uint16_t>(static_cast<uint16_t>(value)) : std::nullopt;
}

// Takes SIGTERM, SIGINT and SIGUSR1 on a thread of its own, for the lifetime of the object.
// Must be created before any other thread, which then inherit the blocked mask.
class ControlSignals {
  public:
    ControlSignals() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGTERM);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    }
    ~ControlSignals() {
        if (!waiter_.joinable()) return;
        finished_ = true;
        pthread_kill(waiter_.native_handle(), SIGTERM);
        waiter_.join();
    }
    ControlSignals(const ControlSignals&) = delete;
    ControlSignals& operator=(const ControlSignals&) = delete;

    // Calls onReport at each SIGUSR1, and onStop (once) when SIGTERM or SIGINT arrives.
    void start(std::function<void()> onReport, std::function<void()> onStop) {
        waiter_ = std::thread([this, onReport = std::move(onReport), onStop = std::move(onStop)] {
            for (;;) {
                int signal = 0;
                sigwait(&signals_, &signal);
                if (finished_) return;
                if (signal != SIGUSR1) {
                    onStop();
                    return;
                }
                onReport();
            }
        });
    }

  private:
    sigset_t signals_;
    std::atomic<bool> finished_{false};
    std::thread waiter_;
};

void reportFlowStages() { varnel::NSLog(varnel::StageCounters::process().report()); }

std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    for (int index = 1; index < argc; ++index) {
        std::string_view argument = argv[index];
        if (argument == "--stay") {
            options.stay = true;
        } else if (argument == "--no-bpf") {
            options.noBpf = true;
        } else if (argument == "--no-verdict-cache") {
            options.noVerdictCache = true;
        } else if (argument == "--fail-closed") {
            options.failClosed = true;
        } else if (argument == "--remove-fail-closed") {
            options.removeFailClosed = true;
        } else if (argument == "--log-stderr") {
            options.logStderr = true;
        } else if (argument == "--help") {
            options.help = true;
        } else if (argument == "--queue" && index + 1 < argc) {
            std::optional<uint16_t> queue = parseSmallNumber(argv[++index]);
            if (!queue) {
                std::cerr << "VarnelExtension: --queue takes a number from 0 to 65535\n";
                return std::nullopt;
            }
            options.queue = *queue;
        } else if (argument == "--readers" && index + 1 < argc) {
            std::optional<uint16_t> readers = parseSmallNumber(argv[++index]);
            if (!readers || *readers < 1 || *readers > kMaxReaders) {
                std::cerr << "VarnelExtension: --readers takes a number from 1 to 16\n";
                return std::nullopt;
            }
            options.readers = *readers;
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
    mallopt(M_ARENA_MAX, 1);
    std::optional<Options> options = parseOptions(argc, argv);
    if (!options) {
        return kUsageError;
    }
    if (options->help) {
        std::cout << kUsage;
        return 0;
    }
    if (options->removeFailClosed) {
        if (geteuid() != 0) {
            std::cerr << "VarnelExtension: --remove-fail-closed needs root\n";
            return kUsageError;
        }
        return removeFailClosed(options->queue);
    }
    if (!options->flows) {
        if (geteuid() != 0) {
            std::cerr << "VarnelExtension: no flow source: filtering with --flows nfqueue needs "
                         "root; replay a trace with --flows FILE\n"
                      << kUsage;
            return kUsageError;
        }
        options->flows = kNfqueueFlows;
    }
    const bool nfqueue = *options->flows == kNfqueueFlows;
    std::optional<ControlSignals> controlSignals;
    if (nfqueue) controlSignals.emplace();

    std::ifstream file;
    std::istream* input = &std::cin;
    if (!nfqueue && *options->flows != "-") {
        file.open(*options->flows);
        if (!file) {
            std::cerr << "VarnelExtension: cannot open " << *options->flows << "\n";
            return kUsageError;
        }
        input = &file;
    }
    varnel::configureLogging("VarnelExtension", options->logStderr);
    if (!nfqueue) {
        varnel::installLogChannels(nullptr, nullptr, &varnel::standardErrorOutput());
    }

    varnel::NSLog("Starting Varnel SysEx");
    const char* root = std::getenv("VARNEL_ROOT");
    varnel::createSupportDirectories(root != nullptr ? root : "");
    const varnel::Bundle bundle =
        varnel::Bundle::mainBundle(options->bundle).value_or(varnel::Bundle::atPath(""));
    const bool failClosed = nfqueue && failClosedSetting(options->failClosed, bundle);
    // Sockets are recorded from here on; flows of older ones are found through /proc.
    std::shared_ptr<const varnel::ProcessRecords> processRecords;
    std::shared_ptr<varnel::KernelFlowPrograms> kernelPrograms;
    if (nfqueue) {
        processRecords = openProcessRecords(options->noBpf);
        kernelPrograms = openKernelPrograms(options->noBpf, !options->noVerdictCache, failClosed,
                                            options->queue, processRecords.get());
    }
    if (!options->noVerdictCache) {
        varnel::FilterState::shared().setVerdictCache(kernelPrograms.get());
    }
    varnel::IPCConnection& endpoint = varnel::IPCConnection::instance();
    // The listener opens before the first flow arrives, so that a main application that
    // connects early is accepted. Without it flows are still decided; prompts then find no
    // main application and their flows are allowed.
    if (!endpoint.openListener(bundle)) {
        varnel::NSLog("The control channel is unavailable: no main application can connect");
    }

    auto makeProvider = [&endpoint] {
        return std::make_shared<varnel::FilterDataProvider>(endpoint);
    };
    if (nfqueue) {
        varnel::NfqueueFlowSettings settings;
        settings.queueNumber = options->queue;
        settings.readers = options->readers;
        settings.socketOwnerRecords = kernelPrograms;
        // A flow's stages each ask about its process: the table is read once per flow.
        if (processRecords) {
            settings.processRecords = std::make_shared<varnel::OncePerFlowRecords>(processRecords);
        }
        varnel::linuxProcessQueries().useProcessRecords(settings.processRecords.get());
        settings.failClosed = failClosed;
        if (failClosed)
            varnel::NSLog(
                "Fail-closed: while the extension is gone, only loopback "
                "connections and those the kernel's cache allows pass");
        varnel::NfqueueFlowSource source(settings, varnel::systemCommandRunner(), std::cerr);
        controlSignals->start(reportFlowStages, [&source] { source.stop(); });
        int status = source.run(makeProvider);
        controlSignals.reset();
        varnel::linuxProcessQueries().useProcessRecords(nullptr);
        reportFlowStages();
        // A clean stop: the rules are gone; the kernel's programs and their pins go with the
        // last reference.
        varnel::FilterState::shared().setVerdictCache(nullptr);
        return status;
    }
    varnel::TraceFlowSource source(*input, std::cout, std::cerr, options->stay);
    int status = source.run(makeProvider);
    reportFlowStages();
    return status;
}
