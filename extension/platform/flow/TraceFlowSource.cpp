/*
 * Replays a JSON Lines trace as a flow source. Each line is parsed; process lines update a
 * TraceProcessTable that is installed as the process queries during run(), and flow lines become
 * NEFilterFlow objects handed to the provider. Field helpers turn any malformed value into a
 * BadLine, which is reported with the line number. Every verdict is written as an answer line
 * under mutex_; paused flows are kept in paused_ until resumeFlow removes them. At the end of
 * input, run() waits until paused_ is empty.
 */
#include "platform/flow/TraceFlowSource.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace varnel {

using nlohmann::json;

void TraceProcessTable::add(int32_t pid, Process process) {
    std::lock_guard lock(mutex_);
    // Each add gets a fresh counter value in its ExecutableIdentity, so a pid re-added with the
    // same start time still yields a ProcessInstance different from the one before.
    processes_[pid] = Entry{std::move(process), ExecutableIdentity{0, ++lastExecutable_}};
}

void TraceProcessTable::remove(int32_t pid) {
    std::lock_guard lock(mutex_);
    processes_.erase(pid);
}

std::optional<std::string> TraceProcessTable::executablePath(int32_t pid) {
    std::lock_guard lock(mutex_);
    auto found = processes_.find(pid);
    return found == processes_.end() ? std::nullopt : std::optional(found->second.process.path);
}

std::optional<ProcessInstance> TraceProcessTable::processInstance(int32_t pid) {
    std::lock_guard lock(mutex_);
    auto found = processes_.find(pid);
    if (found == processes_.end()) {
        return std::nullopt;
    }
    return ProcessInstance{found->second.process.startTime, found->second.executable};
}

// error is written only on failure, so callers must pass a valid pointer.
std::optional<int32_t> TraceProcessTable::responsiblePid(int32_t pid, int* error) {
    std::lock_guard lock(mutex_);
    auto found = processes_.find(pid);
    if (found == processes_.end()) {
        *error = ESRCH;
        return std::nullopt;
    }
    // The responsible pid defaults to the pid itself when the process line gave none.
    return found->second.process.responsible;
}

namespace {

// A trace line that cannot be replayed; the text says why.
struct BadLine {
    std::string reason;
};

// Also throws when the value is not an object at all, so callers need not check the kind first.
const json& field(const json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) {
        throw BadLine{std::string("missing \"") + key + "\""};
    }
    return object.at(key);
}

template <class T>
T typed(const json& value, const char* key) {
    // bool is an integral type but is excluded here, so it takes the plain conversion below.
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        // The JSON library converts a fraction or an integer that T cannot hold without a word
        // (a pid of 2^32 + 4242 would name pid 4242), and a fraction beyond T's range is
        // undefined behaviour: only integers within T's range are accepted.
        if (!value.is_number_integer()) {
            throw BadLine{std::string("\"") + key + "\" has the wrong type"};
        }
        // For example, pid 4294971538 does not fit int32_t, and euid -1 does not fit uint32_t;
        // both are refused instead of wrapping.
        const bool fits = value.is_number_unsigned() ? std::in_range<T>(value.get<uint64_t>())
                                                     : std::in_range<T>(value.get<int64_t>());
        if (!fits) {
            throw BadLine{std::string("\"") + key + "\" is out of range"};
        }
        return value.get<T>();
    }
    // Strings, bools and other non-integer types: a JSON value of the wrong kind makes the library
    // throw, and that becomes a BadLine.
    try {
        return value.get<T>();
    } catch (const json::exception&) {
        throw BadLine{std::string("\"") + key + "\" has the wrong type"};
    }
}

template <class T>
T fieldOf(const json& object, const char* key) {
    return typed<T>(field(object, key), key);
}

// Accepts the port as text or as an integer; 80 becomes "80".
std::string portText(const json& port) {
    if (port.is_string()) {
        return port.get<std::string>();
    }
    if (port.is_number_unsigned()) {
        return std::to_string(port.get<uint64_t>());
    }
    if (port.is_number_integer()) {
        return std::to_string(port.get<int64_t>());
    }
    throw BadLine{"\"port\" has the wrong type"};
}

// A missing or null endpoint is absent. With "kind": "other" it becomes an NWOtherEndpoint, and
// host and port are not read. Any other object needs both host and port.
std::optional<NWEndpoint> endpointOf(const json& flow, const char* key) {
    if (!flow.contains(key) || flow.at(key).is_null()) {
        return std::nullopt;
    }
    const json& endpoint = flow.at(key);
    if (!endpoint.is_object()) {
        throw BadLine{std::string("\"") + key + "\" is not an object"};
    }
    if (endpoint.contains("kind") && endpoint.at("kind") == "other") {
        return NWOtherEndpoint{};
    }
    return NWHostEndpoint{fieldOf<std::string>(endpoint, "host"),
                          portText(field(endpoint, "port"))};
}

// Each pair of digits must be consumed whole by strtoul; "0a1f" gives the bytes 0x0a and 0x1f. The
// resulting length is not checked.
std::vector<uint8_t> bytesOfHex(const std::string& hex) {
    if (hex.size() % 2 != 0) {
        throw BadLine{"\"token_hex\" has an odd number of digits"};
    }
    std::vector<uint8_t> bytes;
    for (size_t index = 0; index < hex.size(); index += 2) {
        char* end = nullptr;
        std::string pair = hex.substr(index, 2);
        unsigned long value = std::strtoul(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) {
            throw BadLine{"\"token_hex\" is not hexadecimal"};
        }
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

// The audit token of a trace flow: eight host-order words, the effective uid in word 1, the pid
// in word 5 and the low 32 bits of the process's start time in word 7.
std::vector<uint8_t> tokenOf(const json& token, TraceProcessTable& processes) {
    auto pid = fieldOf<int32_t>(token, "pid");
    std::array<uint32_t, 8> words{};
    words[1] = fieldOf<uint32_t>(token, "euid");
    // Word 5 sits at byte offset 20 of the 32-byte token.
    words[5] = static_cast<uint32_t>(pid);
    std::optional<ProcessInstance> instance = processes.processInstance(pid);
    // A pid missing from the table leaves the start-time word at 0.
    words[7] = static_cast<uint32_t>(instance ? instance->startTime : 0);
    std::vector<uint8_t> bytes(sizeof(words));
    // The words are copied in host byte order, giving 8 × 4 = 32 bytes.
    std::memcpy(bytes.data(), words.data(), sizeof(words));
    return bytes;
}

std::shared_ptr<NEFilterFlow> flowOf(const json& flow, TraceProcessTable& processes) {
    std::string id = fieldOf<std::string>(flow, "id");
    auto direction = fieldOf<int64_t>(flow, "direction");
    // Flows are socket flows unless "socket" is false. Only socket flows read endpoints and
    // require "protocol".
    bool socket = !flow.contains("socket") || typed<bool>(flow.at("socket"), "socket");
    std::shared_ptr<NEFilterFlow> result;
    if (socket) {
        auto socketFlow = std::make_shared<NEFilterSocketFlow>();
        socketFlow->remoteEndpoint = endpointOf(flow, "remote");
        socketFlow->localEndpoint = endpointOf(flow, "local");
        socketFlow->socketProtocol = fieldOf<int32_t>(flow, "protocol");
        result = socketFlow;
    } else {
        result = std::make_shared<NEFilterFlow>();
    }
    result->identifier = std::move(id);
    result->direction = direction;
    // token_hex takes precedence over token; a null token leaves the flow without one.
    if (flow.contains("token_hex")) {
        result->sourceAppAuditToken = bytesOfHex(fieldOf<std::string>(flow, "token_hex"));
    } else if (flow.contains("token") && !flow.at("token").is_null()) {
        result->sourceAppAuditToken = tokenOf(flow.at("token"), processes);
    }
    return result;
}

void applyProcessLine(const json& process, TraceProcessTable& processes) {
    auto pid = fieldOf<int32_t>(process, "pid");
    // An exit line needs only the pid; it removes the entry, and a later flow's token then carries
    // start time 0.
    if (process.contains("exited") && typed<bool>(process.at("exited"), "exited")) {
        processes.remove(pid);
        return;
    }
    TraceProcessTable::Process entry;
    entry.path = fieldOf<std::string>(process, "path");
    entry.responsible =
        process.contains("responsible") ? fieldOf<int32_t>(process, "responsible") : pid;
    entry.startTime = process.contains("starttime") ? fieldOf<uint64_t>(process, "starttime") : 0;
    processes.add(pid, std::move(entry));
}

std::string answerLine(const std::string& id, const char* key, const char* value) {
    // The id is dumped as a JSON string, so quotes in it are escaped. key and value are inserted
    // as they are.
    return "{\"flow\": " + json(id).dump() + ", \"" + key + "\": \"" + value + "\"}\n";
}

}  // namespace

TraceFlowSource::TraceFlowSource(std::istream& input, std::ostream& answers,
                                 std::ostream& diagnostics, bool stay)
    : input_(input), answers_(answers), diagnostics_(diagnostics), stay_(stay) {}

TraceFlowSource::~TraceFlowSource() { installProcessQueries(nullptr); }

int TraceFlowSource::run(const ProviderFactory& makeProvider) {
    // Installed before the provider is created, so the provider's queries already see the trace's
    // table.
    installProcessQueries(&processes_);
    std::shared_ptr<NEFilterDataProvider> provider = makeProvider();
    provider->attach(this);
    // The start completion's error is ignored.
    provider->startFilterWithCompletionHandler([](const std::optional<NSError>&) {});

    uint64_t number = 0;
    // Line numbers start at 1 and also count the blank lines that handleLine skips.
    for (std::string line; std::getline(input_, line);) {
        handleLine(*provider, line, ++number);
    }

    std::unique_lock lock(mutex_);
    // Blocks until every paused flow has been resumed; a flow that is never resumed keeps run()
    // here.
    resumed_.wait(lock, [&] { return paused_.empty(); });
    lock.unlock();
    while (stay_) {
        std::this_thread::sleep_for(std::chrono::hours(24));
    }
    // The filter is stopped before detaching, so resumes that arrive afterwards reach no host and
    // are ignored by the provider.
    provider->stopFilterWithReason(0, [] {});
    provider->attach(nullptr);
    return 0;
}

void TraceFlowSource::handleLine(NEFilterDataProvider& provider, const std::string& line,
                                 uint64_t number) {
    // Lines of only spaces, tabs or carriage returns are skipped without a diagnostic.
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
        return;
    }
    try {
        json parsed = json::parse(line);
        // The process key is checked first, so a line that has both keys is applied as a process
        // line.
        if (parsed.is_object() && parsed.contains("process")) {
            applyProcessLine(parsed.at("process"), processes_);
            return;
        }
        std::shared_ptr<NEFilterFlow> flow = flowOf(field(parsed, "flow"), processes_);
        // Held across handleNewFlow and the answer write, so a resume from another thread waits
        // until the pause has been recorded and written. handleNewFlow must not resume on this
        // same thread: the mutex is not recursive.
        std::lock_guard lock(mutex_);
        NEFilterNewFlowVerdict verdict = provider.handleNewFlow(flow);
        if (verdict == NEFilterNewFlowVerdict::pauseVerdict()) {
            // Keyed by address; the stored shared_ptr keeps the flow alive, so its address cannot
            // be reused while it is paused.
            paused_[flow.get()] = flow;
        }
        answers_ << answerLine(flow->identifier, "verdict", verdictName(verdict)) << std::flush;
    } catch (const json::exception&) {
        diagnostics_ << "trace line " << number << ": skipped: not a JSON object" << std::endl;
    } catch (const BadLine& bad) {
        diagnostics_ << "trace line " << number << ": skipped: " << bad.reason << std::endl;
    }
}

void TraceFlowSource::resumeFlow(const std::shared_ptr<NEFilterFlow>& flow,
                                 NEFilterNewFlowVerdict verdict) {
    std::lock_guard lock(mutex_);
    // A flow that was never paused, or that was already resumed, erases nothing, which is how a
    // second resume is ignored.
    if (paused_.erase(flow.get()) == 0) {
        return;
    }
    answers_ << answerLine(flow->identifier, "resume", verdictName(verdict)) << std::flush;
    // Wakes run() so it can recheck whether paused_ is empty.
    resumed_.notify_all();
}

void TraceFlowSource::applySettings(const NEFilterSettings&, const NEErrorCompletion& completion) {
    // The settings are not applied; the completion is called at once, on the caller's thread, with
    // no error.
    completion(std::nullopt);
}

}  // namespace varnel
