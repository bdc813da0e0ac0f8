/*
 * Tests SessionBusName on a private session bus: a repeated claim by the owner still reports
 * owned, a second object finds the name taken, and an unreachable bus address yields noSessionBus
 * with an error text.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "app/platform/SessionBusName.h"
#include "launcher/testing/PrivateSessionBus.h"

namespace varnel::app {
namespace {

constexpr char kName[] = "org.varnel.test.Varnel";

// Points the session bus variable at a bus of the test's own for its duration.
class ScopedSessionBusAddress {
  public:
    // Saves any existing value so the destructor can restore it, or unset the variable when there
    // was none, so later tests do not inherit this bus.
    explicit ScopedSessionBusAddress(const std::string& address) {
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            old_ = old;
        }
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~ScopedSessionBusAddress() {
        if (old_) {
            setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
        } else {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }

  private:
    std::optional<std::string> old_;
};

TEST(SessionBusNameTest, SecondInstanceFindsTheNameTaken) {
    launcher::testing::PrivateSessionBus bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    ScopedSessionBusAddress address(bus.address());

    std::string error;
    SessionBusName first;
    EXPECT_EQ(first.claim(kName, &error), SessionBusName::Result::owned) << error;
    EXPECT_EQ(first.claim(kName, &error), SessionBusName::Result::owned) << "asking again";
    SessionBusName second;
    EXPECT_EQ(second.claim(kName, &error), SessionBusName::Result::takenByAnother);
}

TEST(SessionBusNameTest, MissingBusIsReported) {
    // The address names a socket path that does not exist, so opening the bus fails.
    ScopedSessionBusAddress address("unix:path=/nonexistent/varnel-test-bus");
    std::string error;
    SessionBusName name;
    EXPECT_EQ(name.claim(kName, &error), SessionBusName::Result::noSessionBus);
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace varnel::app
