/*
 * Connects the agent to the user's session bus from a dedicated thread. AgentBus exports
 * ListPending, Answer and RecentDecisions, and its thread runs the loop that processes the
 * connection. Other threads hand it work through post, which queues a function and wakes the loop
 * with an eventfd. NotificationPresenter shows prompts as desktop notifications and maps their
 * buttons back to answers, keeping its maps in a shared State changed only in posted work and
 * signal handlers. BusPromptClient is the command line's side: each call opens its own user bus
 * connection, calls one exported method and decodes the reply.
 */
#include "app/platform/AgentBus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "app/files/RuleExpiry.h"
#include "app/prompt/PromptText.h"
#include "platform/dispatch/Log.h"

namespace varnel::app {

namespace {

constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
// These error names are what BusPromptClient::answerPrompt matches to rebuild AnswerOutcome
// statuses, so both sides depend on the exact strings.
constexpr const char* kUnknownPrompt = "org.varnel.Varnel.UnknownPrompt";
constexpr const char* kInvalidAnswer = "org.varnel.Varnel.InvalidAnswer";
constexpr const char* kUnavailable = "org.varnel.Varnel.Unavailable";
// NotificationClosed's reason when the person dismissed it.
constexpr uint32_t kDismissed = 2;

// Whole seconds since the epoch, as the int64 x fields carry deadlines and decision times across
// the bus.
int64_t unixSeconds(WallClock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

std::string directionText(const FlowDescriptor& flow) {
    return isInboundFlow(flow) ? "inbound" : "outbound";
}

// Escapes &, < and > for servers that accept body markup; every other character, quotes included,
// is copied unchanged.
std::string markupEscaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Label text for the per-port buttons, e.g. port 443 with protocol tcp gives 443/tcp; with no
// protocol only the port is shown.
std::string portText(const FlowDescriptor& flow) {
    std::string text = printable(flow.remotePort.value_or(""));
    if (flow.socketProtocol) {
        // Appended piece by piece: GCC 12 at -O2 reports a false -Wrestrict for
        // "literal" + std::string&&.
        text += '/';
        text += printable(*flow.socketProtocol);
    }
    return text;
}

}  // namespace

AgentBus::AgentBus(sd_bus* bus, PromptService& service) : bus_(bus), service_(service) {}

// Order matters here. stopping_ is set under the lock, then the eventfd write wakes a thread
// blocked in poll so it sees the flag and returns before join. The slot and the descriptor are
// released only after the thread has ended.
AgentBus::~AgentBus() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (objectSlot_ != nullptr) {
        sd_bus_slot_unref(objectSlot_);
    }
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

namespace {

// Each signature here must match, field for field, the appends in the handlers below and the reads
// in BusPromptClient.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ListPending", "", "a(tssssssssbxub)", AgentBus::listPending,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Answer", "tsbb", "s", AgentBus::answer, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RecentDecisions", "", "a(xsssssssbbbu)", AgentBus::recentDecisions,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

// Creates the eventfd the loop polls and exports the object with this as userdata before starting
// the thread, so the thread has both from its first pass. On failure no thread is started and
// error holds the reason.
bool AgentBus::start(std::string* error) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        *error = std::strerror(errno);
        return false;
    }
    const int added =
        sd_bus_add_object_vtable(bus_, &objectSlot_, kObjectPath, kInterface, kVtable, this);
    if (added < 0) {
        *error = std::string("cannot export ") + kObjectPath + ": " + std::strerror(-added);
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

// Callable from any thread; the work runs later on the bus thread, in posting order, with the
// connection as argument. The eventfd counter adds up writes, so many posts before a wake cost one
// extra pass at most.
void AgentBus::post(std::function<void(sd_bus*)> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
}

// Each pass runs the queued work outside the lock, so that work may itself post, then processes
// one bus message. While messages keep arriving it loops without waiting. Only when sd_bus_process
// reports nothing does it poll the bus descriptor and the eventfd together.
void AgentBus::run() {
    while (true) {
        std::deque<std::function<void(sd_bus*)>> work;
        {
            std::lock_guard lock(mutex_);
            // Checked under the lock at the top of each pass; once set, the loop returns without
            // running anything still queued.
            if (stopping_) {
                return;
            }
            work.swap(work_);
        }
        for (auto& item : work) {
            item(bus_);
        }
        // A negative result means the connection has failed; the thread then ends and no further
        // work is run.
        const int processed = sd_bus_process(bus_, nullptr);
        if (processed < 0) {
            NSLog(std::string("The session bus connection ended: ") + std::strerror(-processed));
            return;
        }
        if (processed > 0) {
            continue;
        }
        uint64_t until = 0;
        int timeout = -1;
        // sd-bus reports an absolute CLOCK_MONOTONIC deadline in microseconds, UINT64_MAX meaning
        // none. It becomes poll's milliseconds, rounded up so poll does not wake just early: 1500
        // µs left gives (1500 + 999) / 1000 = 2 ms. No deadline keeps -1, an unbounded wait.
        if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000 +
                                     static_cast<uint64_t>(now.tv_nsec) / 1000;
            timeout = until <= nowUsec ? 0 : static_cast<int>((until - nowUsec + 999) / 1000);
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                         {wakeFd_, POLLIN, 0}};
        // One read resets the eventfd counter so it stops being readable; the count itself is not
        // needed, as the queue holds the work.
        if (poll(fds, 2, timeout) > 0 && fds[1].revents != 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = read(wakeFd_, &count, sizeof count);
        }
    }
}

// Runs on the bus thread inside sd_bus_process. A service that gives no list answers with the
// Unavailable error rather than an empty array. Each step is skipped once one has failed, so r
// carries the first error back to sd-bus as the handler's result.
int AgentBus::listPending(sd_bus_message* call, void* self, sd_bus_error* error) {
    const std::optional<std::vector<PromptView>> pending =
        static_cast<AgentBus*>(self)->service_.pendingPrompts();
    if (!pending) {
        return sd_bus_error_set(error, kUnavailable, "Varnel is busy; try again");
    }
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    r = r < 0 ? r : sd_bus_message_open_container(reply, 'a', "(tssssssssbxub)");
    for (const PromptView& view : *pending) {
        const FlowDescriptor& flow = view.flow;
        // Absent optionals are sent as empty strings, which the client reads back as absent; the b
        // fields are sent as 0 or 1.
        r = r < 0
                ? r
                : sd_bus_message_append(
                      reply, "(tssssssssbxub)", view.id, flow.path.c_str(), flow.uid.c_str(),
                      flow.rpath.value_or("").c_str(), directionText(flow).c_str(),
                      flow.remoteAddress.c_str(), flow.remotePort.value_or("").c_str(),
                      flow.localPort.value_or("").c_str(), flow.socketProtocol.value_or("").c_str(),
                      flow.isLAN ? 1 : 0, unixSeconds(view.deadline),
                      static_cast<uint32_t>(view.moreWaiting), view.late ? 1 : 0);
    }
    r = r < 0 ? r : sd_bus_message_close_container(reply);
    r = r < 0 ? r : sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

// Reads an id, an action word and two flags; a malformed call returns the read error. Only allow
// and block are accepted, and the service's outcome becomes either a string reply or one of the
// three error names.
int AgentBus::answer(sd_bus_message* call, void* self, sd_bus_error* error) {
    uint64_t id = 0;
    const char* action = nullptr;
    int onlyThisPort = 0;
    int forAnHour = 0;
    const int r = sd_bus_message_read(call, "tsbb", &id, &action, &onlyThisPort, &forAnHour);
    if (r < 0) {
        return r;
    }
    const std::string word = action;
    if (word != "allow" && word != "block") {
        return sd_bus_error_set(error, kInvalidAnswer, "the answer is allow or block");
    }
    const AnswerOutcome outcome = static_cast<AgentBus*>(self)->service_.answerPrompt(
        id, Answer{word == "allow", onlyThisPort != 0, forAnHour != 0});
    // unavailable breaks out of the switch, so it and any other status value end in the
    // Unavailable error below.
    switch (outcome.status) {
        case AnswerOutcome::Status::settled:
            return sd_bus_reply_method_return(call, "s", outcome.message.c_str());
        case AnswerOutcome::Status::unknownPrompt:
            return sd_bus_error_set(error, kUnknownPrompt, outcome.message.c_str());
        case AnswerOutcome::Status::portNotOffered:
            return sd_bus_error_set(error, kInvalidAnswer, outcome.message.c_str());
        case AnswerOutcome::Status::unavailable:
            break;
    }
    return sd_bus_error_set(error, kUnavailable, outcome.message.c_str());
}

// Same pattern as listPending. Each row carries the decision time in epoch seconds, the flow
// without responsible app or local port, the answer word, its two flags, the late flag and a
// connection count.
int AgentBus::recentDecisions(sd_bus_message* call, void* self, sd_bus_error* error) {
    const std::optional<std::vector<Decision>> decisions =
        static_cast<AgentBus*>(self)->service_.recentDecisions();
    if (!decisions) {
        return sd_bus_error_set(error, kUnavailable, "Varnel is busy; try again");
    }
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    r = r < 0 ? r : sd_bus_message_open_container(reply, 'a', "(xsssssssbbbu)");
    for (const Decision& decision : *decisions) {
        const FlowDescriptor& flow = decision.flow;
        r = r < 0 ? r
                  : sd_bus_message_append(
                        reply, "(xsssssssbbbu)", unixSeconds(decision.at), flow.path.c_str(),
                        flow.uid.c_str(), directionText(flow).c_str(), flow.remoteAddress.c_str(),
                        flow.remotePort.value_or("").c_str(),
                        flow.socketProtocol.value_or("").c_str(),
                        decision.answer.allow ? "allow" : "block",
                        decision.answer.onlyThisPort ? 1 : 0, decision.answer.forAnHour ? 1 : 0,
                        decision.late ? 1 : 0, static_cast<uint32_t>(decision.connections));
    }
    r = r < 0 ? r : sd_bus_message_close_container(reply);
    r = r < 0 ? r : sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

// --- notifications -------------------------------------------------------------------------

struct NotificationPresenter::State {
    NotificationPresenter::UserNameLookup userName;
    PresenterAnswer onAnswer;
    // Set from GetCapabilities in start; without actions no buttons are sent and the body tells
    // how to answer from a terminal.
    bool actions = false;
    // When the server accepts body markup, text() escapes every value so a program path or user
    // name cannot add markup.
    bool markup = false;
    // The flows shown, by prompt id, and the notification of each.
    std::map<uint64_t, PromptView> views;
    // The two maps are kept as inverses: a signal's notification id finds its prompt, and a prompt
    // finds the notification to replace or close.
    std::map<uint64_t, uint32_t> notificationOf;
    std::map<uint32_t, uint64_t> promptOf;
    // Signal match slots created in start and released by the work the destructor posts.
    sd_bus_slot* actionSlot = nullptr;
    sd_bus_slot* closedSlot = nullptr;

    // Removes a prompt from all three maps; an id that was never shown is only erased from views.
    void forget(uint64_t id) {
        auto shown = notificationOf.find(id);
        if (shown != notificationOf.end()) {
            promptOf.erase(shown->second);
            notificationOf.erase(shown);
        }
        views.erase(id);
    }
    // Every flow value passes through printable and, when markup is on, through markupEscaped
    // after it.
    std::string text(const std::string& value) const {
        return markup ? markupEscaped(printable(value)) : printable(value);
    }
};

namespace {

// Runs on the bus thread for each ActionInvoked signal on the notifications path; ids not in
// promptOf, such as other programs' notifications, are ignored. Plain keys answer for the flow,
// -port keys for its port only, and forAnHour is never set here. Other keys do nothing.
int onActionInvoked(sd_bus_message* signal, void* data, sd_bus_error*) {
    auto* state = static_cast<NotificationPresenter::State*>(data);
    uint32_t notification = 0;
    const char* key = nullptr;
    if (sd_bus_message_read(signal, "us", &notification, &key) < 0) {
        return 0;
    }
    auto prompt = state->promptOf.find(notification);
    if (prompt == state->promptOf.end()) {
        return 0;
    }
    const std::string action = key;
    std::optional<Answer> answer;
    if (action == "allow" || action == "block") {
        answer = Answer{action == "allow", false, false};
    } else if (action == "allow-port" || action == "block-port") {
        answer = Answer{action == "allow-port", true, false};
    }
    if (answer) {
        state->onAnswer(prompt->second, *answer);
    }
    return 0;
}

// Forgets only the notification link, keeping the view and the prompt. A later show for the same
// prompt therefore finds no earlier notification and sends a new one with replaces 0.
int onNotificationClosed(sd_bus_message* signal, void* data, sd_bus_error*) {
    auto* state = static_cast<NotificationPresenter::State*>(data);
    uint32_t notification = 0;
    uint32_t reason = 0;
    if (sd_bus_message_read(signal, "uu", &notification, &reason) < 0) {
        return 0;
    }
    auto prompt = state->promptOf.find(notification);
    if (prompt == state->promptOf.end()) {
        return 0;
    }
    const uint64_t id = prompt->second;
    state->notificationOf.erase(id);
    state->promptOf.erase(prompt);
    if (reason == kDismissed) {
        NSLog("The notification of prompt " + std::to_string(id) +
              " was dismissed; the prompt still waits: 'varnelctl answer " + std::to_string(id) +
              " allow|block'");
    }
    return 0;
}

}  // namespace

// State is held by a shared pointer so work posted to the bus thread keeps it alive after the
// presenter is destroyed; the signal handlers receive it as a plain pointer through the match
// slots.
NotificationPresenter::NotificationPresenter(AgentBus& bus, UserNameLookup userName,
                                             PresenterAnswer onAnswer)
    : bus_(bus), state_(std::make_shared<State>()) {
    state_->userName = std::move(userName);
    state_->onAnswer = std::move(onAnswer);
}

// Slot release is posted rather than done here, because the connection is used from the bus
// thread; the captured State stays alive until that work has run.
NotificationPresenter::~NotificationPresenter() {
    bus_.post([state = state_](sd_bus*) {
        sd_bus_slot_unref(state->actionSlot);
        sd_bus_slot_unref(state->closedSlot);
        state->actionSlot = state->closedSlot = nullptr;
    });
}

// On the bus thread it subscribes to ActionInvoked and NotificationClosed, then asks the server's
// capabilities. With no notification server it only logs, leaving actions and markup false.
void NotificationPresenter::start() {
    bus_.post([state = state_](sd_bus* bus) {
        sd_bus_match_signal(bus, &state->actionSlot, nullptr, kNotificationsPath, kNotifications,
                            "ActionInvoked", onActionInvoked, state.get());
        sd_bus_match_signal(bus, &state->closedSlot, nullptr, kNotificationsPath, kNotifications,
                            "NotificationClosed", onNotificationClosed, state.get());
        sd_bus_error error{};  // SD_BUS_ERROR_NULL, whose compound literal is C, not C++
        sd_bus_message* reply = nullptr;
        const int called =
            sd_bus_call_method(bus, kNotifications, kNotificationsPath, kNotifications,
                               "GetCapabilities", &error, &reply, "");
        if (called < 0) {
            NSLog(std::string("No desktop notification service (") +
                  (error.message != nullptr ? error.message : std::strerror(-called)) +
                  "); answer prompts with 'varnelctl pending' and 'varnelctl answer'");
            sd_bus_error_free(&error);
            return;
        }
        char** capabilities = nullptr;
        // The string array and each string are allocated for the caller, hence free on every
        // element and then on the array.
        if (sd_bus_message_read_strv(reply, &capabilities) >= 0 && capabilities != nullptr) {
            for (char** capability = capabilities; *capability != nullptr; ++capability) {
                state->actions = state->actions || std::strcmp(*capability, "actions") == 0;
                state->markup = state->markup || std::strcmp(*capability, "body-markup") == 0;
                free(*capability);
            }
            free(capabilities);
        }
        sd_bus_message_unref(reply);
        if (!state->actions) {
            NSLog(
                "The desktop's notifications have no buttons; prompts say how to answer them "
                "with 'varnelctl answer ID allow|block'");
        }
    });
}

// The view is copied into the posted work, which runs later on the bus thread. A late view closes
// any notification and forgets the prompt. Otherwise the body is built and Notify is called,
// replacing the prompt's earlier notification when there is one, so a repeated show with a new
// waiting count updates it in place.
void NotificationPresenter::show(const PromptView& view) {
    bus_.post([state = state_, view](sd_bus* bus) {
        const auto shown = state->notificationOf.find(view.id);
        if (view.late) {
            // The extension stopped waiting: the notification goes; the prompt stays answerable
            // from the command line.
            if (shown != state->notificationOf.end()) {
                sd_bus_call_method(bus, kNotifications, kNotificationsPath, kNotifications,
                                   "CloseNotification", nullptr, nullptr, "u", shown->second);
            }
            state->forget(view.id);
            return;
        }
        const FlowDescriptor& flow = view.flow;
        // The lookup may find no name for the uid; the body then shows the uid alone.
        const std::optional<std::string> user = state->userName(flow.uid);
        const std::string program = serviceNameOf(flow.path);
        const bool inbound = isInboundFlow(flow);
        const std::string summary =
            "Varnel: " + printable(program) +
            (inbound ? " accepts an incoming connection" : " wants to connect out");
        std::string body;
        body += "program: " + state->text(flow.path) + "\n";
        body +=
            "user: " + state->text(flow.uid) + (user ? " (" + state->text(*user) + ")" : "") + "\n";
        body += "responsible app: " + (flow.rpath ? state->text(*flow.rpath) : "-") + "\n";
        body += std::string("direction: ") + (inbound ? "inbound" : "outbound") + "\n";
        body += "remote: " + state->text(flow.remoteAddress) + " port " +
                (flow.remotePort ? state->text(*flow.remotePort) : "-") + "\n";
        if (inbound) {
            body += "local port: " + (flow.localPort ? state->text(*flow.localPort) : "-") + "\n";
        }
        body +=
            "protocol: " + (flow.socketProtocol ? state->text(*flow.socketProtocol) : "-") + "\n";
        body += std::string("LAN: ") + (flow.isLAN ? "yes" : "no") + "\n";
        if (view.moreWaiting > 0) {
            body += state->text(waitingText(view)) + "\n";
        }
        body += "answer by " + formatLocalClock(view.deadline) + " (prompt " +
                std::to_string(view.id) + ")";
        if (!state->actions) {
            body += "\nAnswer in a terminal: varnelctl answer " + std::to_string(view.id) +
                    " allow|block" + (offersPortChoice(flow) ? " [--port]" : "");
        }
        sd_bus_message* call = nullptr;
        int r = sd_bus_message_new_method_call(bus, &call, kNotifications, kNotificationsPath,
                                               kNotifications, "Notify");
        // 0 asks the server for a new notification; a nonzero id asks it to replace that one.
        const uint32_t replaces = shown != state->notificationOf.end() ? shown->second : 0;
        r = r < 0 ? r
                  : sd_bus_message_append(call, "susss", "Varnel", replaces, "security-high",
                                          summary.c_str(), body.c_str());
        r = r < 0 ? r : sd_bus_message_open_container(call, 'a', "s");
        // Actions go as key and label pairs whose keys must match those onActionInvoked checks;
        // the port buttons appear only when offersPortChoice accepts the flow.
        if (state->actions) {
            const std::string port = portText(flow);
            const std::string allowPort = "Allow port " + port + " only";
            const std::string blockPort = "Block port " + port + " only";
            r = r < 0 ? r : sd_bus_message_append(call, "ssss", "allow", "Allow", "block", "Block");
            if (offersPortChoice(flow)) {
                r = r < 0 ? r
                          : sd_bus_message_append(call, "ssss", "allow-port", allowPort.c_str(),
                                                  "block-port", blockPort.c_str());
            }
        }
        r = r < 0 ? r : sd_bus_message_close_container(call);
        // A hints dictionary with two entries, resident and urgency, followed by an expire timeout
        // of 0.
        r = r < 0 ? r
                  : sd_bus_message_append(call, "a{sv}i", 2, "resident", "b", 1, "urgency", "y",
                                          static_cast<uint8_t>(2), 0);
        sd_bus_error error{};  // SD_BUS_ERROR_NULL, whose compound literal is C, not C++
        sd_bus_message* reply = nullptr;
        // A blocking call on the bus thread with sd-bus's default timeout; no other message or
        // posted work is handled until it returns.
        r = r < 0 ? r : sd_bus_call(bus, call, 0, &error, &reply);
        uint32_t notification = 0;
        if (r >= 0 && sd_bus_message_read(reply, "u", &notification) >= 0) {
            // When the server returned a new id instead of reusing the old one, the old reverse
            // entry is dropped so promptOf keeps one entry per prompt.
            if (replaces != 0 && replaces != notification) {
                state->promptOf.erase(replaces);
            }
            state->notificationOf[view.id] = notification;
            state->promptOf[notification] = view.id;
            state->views[view.id] = view;
        } else {
            // On failure the maps stay as they were, and the prompt can still be answered over the
            // bus.
            NSLog("Cannot show prompt " + std::to_string(view.id) + " as a notification (" +
                  (error.message != nullptr ? error.message : std::strerror(-r)) +
                  "); answer it with 'varnelctl answer " + std::to_string(view.id) +
                  " allow|block'");
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
    });
}

// Closes the prompt's notification when there is one and forgets the prompt; the Withdrawal reason
// is not used.
void NotificationPresenter::withdraw(uint64_t id, Withdrawal) {
    bus_.post([state = state_, id](sd_bus* bus) {
        const auto shown = state->notificationOf.find(id);
        if (shown != state->notificationOf.end()) {
            sd_bus_call_method(bus, kNotifications, kNotificationsPath, kNotifications,
                               "CloseNotification", nullptr, nullptr, "u", shown->second);
        }
        state->forget(id);
    });
}

// --- the command line's client ---------------------------------------------------------------

namespace {

// Owns one short-lived connection per client call; the destructor releases reply, error and
// connection on every return path, including when the open failed and all are still null.
struct BusCall {
    sd_bus* bus = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, whose compound literal is C, not C++
    ~BusCall() {
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        sd_bus_flush_close_unref(bus);
    }
};

}  // namespace

// Absent when the bus cannot be opened, the call fails or the reply is not the expected array; an
// empty vector means no prompts. Rows are read until sd_bus_message_read returns 0 at the end of
// the array; a read error also ends the loop, keeping the rows already read.
std::optional<std::vector<PromptView>> BusPromptClient::pendingPrompts() {
    BusCall call;
    if (sd_bus_open_user(&call.bus) < 0 ||
        sd_bus_call_method(call.bus, busName_.c_str(), AgentBus::kObjectPath, AgentBus::kInterface,
                           "ListPending", &call.error, &call.reply, "") < 0) {
        return std::nullopt;
    }
    std::vector<PromptView> views;
    if (sd_bus_message_enter_container(call.reply, 'a', "(tssssssssbxub)") < 0) {
        return std::nullopt;
    }
    while (true) {
        uint64_t id = 0;
        const char *path, *uid, *rpath, *direction, *remote, *remotePort, *localPort, *protocol;
        int lan = 0, late = 0;
        int64_t deadline = 0;
        uint32_t waiting = 0;
        const int r = sd_bus_message_read(call.reply, "(tssssssssbxub)", &id, &path, &uid, &rpath,
                                          &direction, &remote, &remotePort, &localPort, &protocol,
                                          &lan, &deadline, &waiting, &late);
        if (r <= 0) {
            break;
        }
        // Reverses the agent side, where absent optionals were sent as empty strings; a field that
        // was present but empty also reads back as absent.
        auto optional = [](const char* text) {
            return *text != '\0' ? std::optional<std::string>(text) : std::nullopt;
        };
        FlowDescriptor flow{path,
                            uid,
                            optional(rpath),
                            std::string(direction) == "inbound" ? "1" : "2",
                            remote,
                            optional(localPort),
                            optional(remotePort),
                            optional(protocol),
                            lan != 0};
        // The deadline comes back at whole-second precision, as the agent sent it.
        views.push_back(PromptView{
            id, flow, waiting, WallClock::time_point(std::chrono::seconds(deadline)), late != 0});
    }
    return views;
}

// Error names are matched back to statuses: UnknownPrompt to unknownPrompt, InvalidAnswer to
// portNotOffered. Anything else, including no running agent, becomes unavailable with the bus's
// message.
AnswerOutcome BusPromptClient::answerPrompt(uint64_t id, const Answer& answer) {
    BusCall call;
    if (sd_bus_open_user(&call.bus) < 0) {
        return {AnswerOutcome::Status::unavailable, "no session bus"};
    }
    const int r = sd_bus_call_method(call.bus, busName_.c_str(), AgentBus::kObjectPath,
                                     AgentBus::kInterface, "Answer", &call.error, &call.reply,
                                     "tsbb", id, answer.allow ? "allow" : "block",
                                     answer.onlyThisPort ? 1 : 0, answer.forAnHour ? 1 : 0);
    if (r < 0) {
        const std::string name = call.error.name != nullptr ? call.error.name : "";
        const std::string message =
            call.error.message != nullptr ? call.error.message : std::strerror(-r);
        if (name == kUnknownPrompt) {
            return {AnswerOutcome::Status::unknownPrompt, message};
        }
        if (name == kInvalidAnswer) {
            return {AnswerOutcome::Status::portNotOffered, message};
        }
        return {AnswerOutcome::Status::unavailable, message};
    }
    const char* message = nullptr;
    // A reply whose string cannot be read leaves message null, giving an empty text.
    sd_bus_message_read(call.reply, "s", &message);
    return {AnswerOutcome::Status::settled, message != nullptr ? message : ""};
}

// Same pattern as pendingPrompts. Each flow is rebuilt without responsible app or local port,
// since the agent sends neither for decisions; the remaining fields keep their defaults.
std::optional<std::vector<Decision>> BusPromptClient::recentDecisions() {
    BusCall call;
    if (sd_bus_open_user(&call.bus) < 0 ||
        sd_bus_call_method(call.bus, busName_.c_str(), AgentBus::kObjectPath, AgentBus::kInterface,
                           "RecentDecisions", &call.error, &call.reply, "") < 0 ||
        sd_bus_message_enter_container(call.reply, 'a', "(xsssssssbbbu)") < 0) {
        return std::nullopt;
    }
    std::vector<Decision> decisions;
    while (true) {
        int64_t at = 0;
        const char *path, *uid, *direction, *remote, *remotePort, *protocol, *action;
        int port = 0, hour = 0, late = 0;
        uint32_t connections = 0;
        if (sd_bus_message_read(call.reply, "(xsssssssbbbu)", &at, &path, &uid, &direction, &remote,
                                &remotePort, &protocol, &action, &port, &hour, &late,
                                &connections) <= 0) {
            break;
        }
        auto optional = [](const char* text) {
            return *text != '\0' ? std::optional<std::string>(text) : std::nullopt;
        };
        FlowDescriptor flow{path,
                            uid,
                            std::nullopt,
                            std::string(direction) == "inbound" ? "1" : "2",
                            remote,
                            std::nullopt,
                            optional(remotePort),
                            optional(protocol)};
        decisions.push_back(Decision{WallClock::time_point(std::chrono::seconds(at)), flow,
                                     Answer{std::string(action) == "allow", port != 0, hour != 0},
                                     late != 0, connections});
    }
    return decisions;
}

}  // namespace varnel::app
