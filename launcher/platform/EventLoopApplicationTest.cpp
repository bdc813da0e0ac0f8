/*
 * Tests that the delegate is told of launch from inside a running loop and of termination after
 * it. It also tests that a notification posted on a private session bus reaches the loop and ends
 * it. RecordingDelegate logs both calls in order and runs a test-supplied action at launch.
 */
#include "launcher/platform/EventLoopApplication.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "launcher/platform/BusNotificationCenter.h"
#include "launcher/testing/PrivateSessionBus.h"

namespace varnel::launcher {
namespace {

class RecordingDelegate : public ApplicationDelegate {
  public:
    explicit RecordingDelegate(std::function<void()> onLaunch) : onLaunch_(std::move(onLaunch)) {}

    void applicationDidFinishLaunching() override {
        events.push_back("didFinishLaunching");
        onLaunch_();
    }
    void applicationWillTerminate() override { events.push_back("willTerminate"); }

    std::vector<std::string> events;

  private:
    std::function<void()> onLaunch_;
};

// Uses EXPECT because ASSERT can't be used in a function returning a value; callers assert the
// result themselves.
std::unique_ptr<EventLoopApplication> makeApplication() {
    std::string error;
    std::unique_ptr<EventLoopApplication> application = EventLoopApplication::create(&error);
    EXPECT_TRUE(application) << error;
    return application;
}

// Ends the loop with status 1 should the test's event never come.
int exitAtDeadline(sd_event_source* source, uint64_t, void*) {
    return sd_event_exit(sd_event_source_get_event(source), 1);
}

TEST(EventLoopApplicationTest, LaunchesInsideTheLoopAndEndsOnTerminate) {
    const std::unique_ptr<EventLoopApplication> application = makeApplication();
    ASSERT_TRUE(application);
    int stateAtLaunch = -1;
    // Terminating from launch makes run return right after the first iteration, with status 0.
    RecordingDelegate delegate([&] {
        stateAtLaunch = sd_event_get_state(application->event());
        application->terminate();
    });

    EXPECT_EQ(application->run(delegate), 0);

    EXPECT_EQ(stateAtLaunch, SD_EVENT_RUNNING);
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"didFinishLaunching", "willTerminate"}));
}

TEST(EventLoopApplicationTest, QuitNotificationOnSessionBusEndsRunningLoop) {
    testing::PrivateSessionBus bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    std::string error;
    const BusConnection launcherBus = bus.connect(&error);
    ASSERT_TRUE(launcherBus) << error;
    const BusConnection mainApplicationBus = bus.connect(&error);
    ASSERT_TRUE(mainApplicationBus) << error;
    const std::unique_ptr<EventLoopApplication> application = makeApplication();
    ASSERT_TRUE(application);
    // Attaching the launcher connection lets the loop dispatch its signals. The timer bounds the
    // test, and its status 1 would fail the run expectation below.
    ASSERT_GE(sd_bus_attach_event(launcherBus.get(), application->event(), 0), 0);
    ASSERT_GE(sd_event_add_time_relative(application->event(), nullptr, CLOCK_MONOTONIC,
                                         std::chrono::microseconds(testing::kTestDeadline).count(),
                                         0, exitAtDeadline, nullptr),
              0);

    BusNotificationCenter center(*launcherBus);
    std::unique_ptr<Observation> observation;
    // The observer is added and the signal emitted only after launch, from inside the loop; the
    // loop then delivers the signal, and the action terminates it.
    RecordingDelegate delegate([&] {
        observation = center.addObserver("killVarnelLauncher", "org.varnel.Varnel",
                                         [&] { application->terminate(); });
        sd_bus_emit_signal(mainApplicationBus.get(), kNotificationCenterPath,
                           kNotificationCenterInterface, kNotificationSignal, "ss",
                           "killVarnelLauncher", "org.varnel.Varnel");
        sd_bus_flush(mainApplicationBus.get());
    });

    EXPECT_EQ(application->run(delegate), 0);

    // Checks that addObserver succeeded, which the lambda could not assert.
    EXPECT_TRUE(observation);
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"didFinishLaunching", "willTerminate"}));
}

}  // namespace
}  // namespace varnel::launcher
