/*
 * Implements distributed-notification observers over sd-bus. addObserver builds a BusObservation
 * holding the name, object and action, and subscribes it to the Notification signal with itself as
 * userdata. onSignal then checks each signal's arguments against the stored pair. The match slot
 * belongs to the observation and is released in its destructor, which ends the subscription.
 */
#include "launcher/platform/BusNotificationCenter.h"

#include <utility>

namespace varnel::launcher {

namespace {

class BusObservation : public Observation {
  public:
    BusObservation(std::string name, std::string object, std::function<void()> action)
        : name_(std::move(name)), object_(std::move(object)), action_(std::move(action)) {}
    // Unreffing the slot removes the match, so no callback reaches this object once it is
    // destroyed; slot_ is still null here if subscribe failed.
    ~BusObservation() override { sd_bus_slot_unref(slot_); }

    // Not copyable, because the slot's userdata is this object's address.
    BusObservation(const BusObservation&) = delete;
    BusObservation& operator=(const BusObservation&) = delete;

    bool subscribe(sd_bus& bus) {
        return sd_bus_match_signal(&bus, &slot_, nullptr, kNotificationCenterPath,
                                   kNotificationCenterInterface, kNotificationSignal,
                                   &BusObservation::onSignal, this) >= 0;
    }

  private:
    // Signals without exactly two strings are ignored; returning 0 lets any other handlers still
    // see the message.
    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<BusObservation*>(userdata);
        const char* name = nullptr;
        const char* object = nullptr;
        if (sd_bus_message_has_signature(message, "ss") <= 0 ||
            sd_bus_message_read(message, "ss", &name, &object) < 0) {
            return 0;
        }
        // Both comparisons are exact and case-sensitive.
        if (self->name_ == name && self->object_ == object) {
            self->action_();
        }
        return 0;
    }

    const std::string name_;
    const std::string object_;
    const std::function<void()> action_;
    sd_bus_slot* slot_ = nullptr;
};

}  // namespace

std::unique_ptr<Observation> BusNotificationCenter::addObserver(const std::string& name,
                                                                const std::string& object,
                                                                std::function<void()> action) {
    auto observation = std::make_unique<BusObservation>(name, object, std::move(action));
    // On failure the observation is destroyed here and the caller gets null.
    if (!observation->subscribe(bus_)) {
        return nullptr;
    }
    return observation;
}

}  // namespace varnel::launcher
