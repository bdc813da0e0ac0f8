#include "app/prompt/PromptPresenter.h"

#include <ctime>

namespace varnel::app {

std::string waitingText(const PromptView& view) {
    return serviceNameOf(view.flow.path) + ": " + std::to_string(view.moreWaiting) + " more " +
           (view.moreWaiting == 1 ? "connection" : "connections") + " waiting";
}

std::string localClockText(WallClock::time_point time) {
    const std::time_t seconds = WallClock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

}  // namespace varnel::app
