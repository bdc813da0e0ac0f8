/*
 * Tests the bus notification centre on a private session bus with two connections, one observing
 * and one posting. Each test ends its posts with a sentinel notification and processes the
 * observer's bus until the sentinel's observer has run. By then every earlier post from the same
 * sender has been handled, so a count of zero really means no delivery.
 */
#include "launcher/platform/BusNotificationCenter.h"

#include <gtest/gtest.h>

#include "launcher/testing/PrivateSessionBus.h"

namespace varnel::launcher {
namespace {

using testing::processBusUntil;

constexpr char kKill[] = "killVarnelLauncher";
constexpr char kMainIdentifier[] = "org.varnel.Varnel";

class BusNotificationCenterTest : public ::testing::Test {
  protected:
    // The sentinel observer is added first and lives for the whole fixture; the per-case observers
    // come and go around it.
    void SetUp() override {
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        std::string error;
        observer_ = bus_.connect(&error);
        ASSERT_TRUE(observer_) << error;
        poster_ = bus_.connect(&error);
        ASSERT_TRUE(poster_) << error;
        center_ = std::make_unique<BusNotificationCenter>(*observer_);
        sentinel_ = center_->addObserver("sentinel", "done", [this] { ++sentinels_; });
        ASSERT_TRUE(sentinel_);
    }

    // Posts with signature ss or with just s, in which case object is unused. Flushing makes sure
    // the signal has left the poster before the observer is processed.
    void post(const char* signature, const char* name, const char* object) {
        const int result =
            signature == std::string("ss")
                ? sd_bus_emit_signal(poster_.get(), kNotificationCenterPath,
                                     kNotificationCenterInterface, kNotificationSignal, "ss", name,
                                     object)
                : sd_bus_emit_signal(poster_.get(), kNotificationCenterPath,
                                     kNotificationCenterInterface, kNotificationSignal, "s", name);
        ASSERT_GE(result, 0);
        ASSERT_GE(sd_bus_flush(poster_.get()), 0);
    }

    // Posts the sentinel after whatever was posted before and handles everything up to it:
    // the bus keeps one sender's signals in order.
    void deliverPosted() {
        const int before = sentinels_;
        post("ss", "sentinel", "done");
        // Compares against the count taken before posting, since earlier cases have already raised
        // it.
        ASSERT_TRUE(processBusUntil(*observer_, [&] { return sentinels_ > before; }));
    }

    testing::PrivateSessionBus bus_;
    BusConnection observer_;
    BusConnection poster_;
    std::unique_ptr<BusNotificationCenter> center_;
    std::unique_ptr<Observation> sentinel_;
    int sentinels_ = 0;
};

TEST_F(BusNotificationCenterTest, DeliversOnlyExactNameAndObject) {
    struct Case {
        const char* desc;
        const char* signature;
        const char* name;
        const char* object;
        int deliveries;
    };
    // Only the first case delivers: the match is exact on both strings, and a one-string signal
    // fails the signature check.
    const Case cases[] = {
        {"name and object match", "ss", kKill, kMainIdentifier, 1},
        {"other object", "ss", kKill, "org.example.Other", 0},
        {"object differing in case", "ss", kKill, "org.varnel.varnel", 0},
        {"object a prefix of the observed one", "ss", kKill, "org.varnel", 0},
        {"object longer than the observed one", "ss", kKill, "org.varnel.Varnel.Helper", 0},
        {"name differing in case", "ss", "KillVarnelLauncher", kMainIdentifier, 0},
        {"name without object", "s", kKill, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        int deliveries = 0;
        // Declared inside the loop so each case's observation ends before the next case, and a
        // leftover can't add to a later count.
        const std::unique_ptr<Observation> observation =
            center_->addObserver(kKill, kMainIdentifier, [&] { ++deliveries; });
        ASSERT_TRUE(observation);

        post(c.signature, c.name, c.object);
        deliverPosted();

        EXPECT_EQ(deliveries, c.deliveries);
    }
}

TEST_F(BusNotificationCenterTest, EndedObservationHearsNothing) {
    int deliveries = 0;
    std::unique_ptr<Observation> observation =
        center_->addObserver(kKill, kMainIdentifier, [&] { ++deliveries; });
    ASSERT_TRUE(observation);
    post("ss", kKill, kMainIdentifier);
    deliverPosted();
    ASSERT_EQ(deliveries, 1);

    // Resetting unrefs the slot, so the second post must leave the count at one.
    observation.reset();
    post("ss", kKill, kMainIdentifier);
    deliverPosted();

    EXPECT_EQ(deliveries, 1);
}

}  // namespace
}  // namespace varnel::launcher
