/*
 * Shared helpers for app tests: a temporary directory that removes itself, whole-file read and
 * write, and fakes for the provider channel, the rule clock and the scheduler. The fakes expose
 * public fields that a test sets before a call and inspects after it. FakeProviderClient logs each
 * call as a line of text and answers from its flags. FakeScheduler keeps posted work until the
 * test runs it, so the test decides when callbacks happen.
 */
#pragma once

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/agent/Scheduler.h"
#include "app/files/RuleExpiry.h"
#include "control/ProviderClient.h"

namespace varnel::app::testing {

// A directory of its own under the system's temporary directory, removed with its content.
class TemporaryDirectory {
  public:
    TemporaryDirectory() {
        // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of a
        // std::string.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "varnel-app-test.XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TemporaryDirectory() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Joins the root and name with "/"; name is used as given.
    std::string path(const std::string& name) const { return path_ + "/" + name; }
    const std::string& root() const { return path_; }

  private:
    std::string path_;
};

inline std::string readFile(const std::string& path) {
    // The whole file is copied through its stream buffer, line breaks included.
    std::ifstream stream(path);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    // The temporary stream truncates the file and is flushed and closed at the end of the
    // statement.
    std::ofstream(path) << text;
}

// Records every call as one line; registration answers with registers_ (synchronously, as a
// channel that fails at once would), and the other calls return connected_.
class FakeProviderClient final : public ProviderClient {
  public:
    bool registers_ = true;
    bool connected_ = true;
    bool inboundStatus_ = false;
    bool outboundStatus_ = true;
    std::vector<std::string> calls_;
    AppCommunication* delegate_ = nullptr;
    // The end of the registered connection, as the channel reports it.
    std::function<void()> onLost_;
    // The rules of the last sendAll.
    std::vector<OutboundRule> sentOutbound_;
    std::vector<InboundRuleDictionary> sentInbound_;

    // The completion runs before this returns. onLost_ is kept so a test can call it to simulate
    // the end of the channel, and delegate_ only points at the caller's object.
    void registerWithProvider(const std::string& bundle, AppCommunication& delegate,
                              std::function<void(bool)> completion,
                              std::function<void()> onLost) override {
        calls_.push_back("register " + bundle);
        delegate_ = &delegate;
        onLost_ = std::move(onLost);
        completion(registers_);
    }
    // Connecting answers from registers_, not connected_.
    void connectToProvider(const std::string& bundle,
                           std::function<void(bool)> completion) override {
        calls_.push_back("connect " + bundle);
        completion(registers_);
    }
    // The completion runs only while connected_ is set; otherwise it never runs and the call
    // returns false.
    bool getInboundFirewallStatus(std::function<void(bool)> completion) override {
        calls_.push_back("getInbound");
        return reply(completion, inboundStatus_);
    }
    bool getOutboundFirewallStatus(std::function<void(bool)> completion) override {
        calls_.push_back("getOutbound");
        return reply(completion, outboundStatus_);
    }
    bool setInboundFirewallStatusWithFilterInbound(bool on) override {
        return record("setInbound " + text(on));
    }
    bool setOutboundFirewallStatusWithFilterOutbound(bool on) override {
        return record("setOutbound " + text(on));
    }
    // Keeps copies of both rule lists and logs their counts, for example "sendAll 2 1".
    bool sendAllRulesToSysexWithOutbound(
        const std::vector<OutboundRule>& outbound,
        const std::vector<InboundRuleDictionary>& inbound) override {
        sentOutbound_ = outbound;
        sentInbound_ = inbound;
        return record("sendAll " + std::to_string(outbound.size()) + " " +
                      std::to_string(inbound.size()));
    }
    bool sendInboundRulesToSysexWithInbound(
        const std::vector<InboundRuleDictionary>& inbound) override {
        return record("sendInbound " + std::to_string(inbound.size()));
    }
    bool sendOutboundRulesToSysexWithOutbound(const std::vector<OutboundRule>& outbound) override {
        return record("sendOutbound " + std::to_string(outbound.size()));
    }
    // The flags are joined without separators: dns on, root off, lan on and system off gives
    // "outboundOptions 1010".
    bool sendOutboundOptionsToSysExWithDns(bool dns, bool root, bool lan, bool system) override {
        return record("outboundOptions " + text(dns) + text(root) + text(lan) + text(system));
    }
    bool sendInboundOptionsToSysExWithRapportd(bool rapportd, bool dynports) override {
        return record("inboundOptions " + text(rapportd) + text(dynports));
    }
    bool printRules() override { return record("printRules"); }
    bool removeAllRules() override { return record("removeAllRules"); }

  private:
    static std::string text(bool value) { return value ? "1" : "0"; }
    // The call is logged even when connected_ is false, so tests see each attempt along with the
    // reported failure.
    bool record(std::string call) {
        calls_.push_back(std::move(call));
        return connected_;
    }
    bool reply(const std::function<void(bool)>& completion, bool value) {
        if (connected_) {
            completion(value);
        }
        return connected_;
    }
};

// A wall clock and boot id the test sets.
class FakeRuleClock final : public RuleClock {
  public:
    // 2025-06-01T12:00:00Z
    WallClock::time_point now_ = WallClock::from_time_t(1748779200);
    // A test changes this to stand for a reboot.
    std::string bootId_ = "boot-a";
    WallClock::time_point now() const override { return now_; }
    std::string bootId() const override { return bootId_; }
};

// Holds posted work until the test runs it; delayed work keeps its delay for inspection.
class FakeScheduler final : public Scheduler {
  public:
    struct Item {
        std::chrono::milliseconds delay;
        std::function<void()> work;
    };
    std::deque<Item> items_;

    void post(std::function<void()> work) override {
        items_.push_back({std::chrono::milliseconds(0), std::move(work)});
    }
    void postAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
        items_.push_back({delay, std::move(work)});
    }
    // Runs the immediate work, including what it posts, and returns the delays of the
    // delayed work left waiting.
    std::vector<std::chrono::milliseconds> runReady() {
        std::vector<std::chrono::milliseconds> waiting;
        std::deque<Item> delayed;
        while (!items_.empty()) {
            Item item = std::move(items_.front());
            items_.pop_front();
            if (item.delay.count() == 0) {
                item.work();
            } else {
                waiting.push_back(item.delay);
                delayed.push_back(std::move(item));
            }
        }
        items_ = std::move(delayed);
        return waiting;
    }
    // Lets the time of the next delayed item pass.
    void elapseNext() {
        // Picks the earliest posted delayed item, not the one with the shortest delay. It runs on
        // the next runReady, and nothing happens when the queue is empty.
        if (!items_.empty()) {
            items_.front().delay = std::chrono::milliseconds(0);
        }
    }
};

}  // namespace varnel::app::testing
