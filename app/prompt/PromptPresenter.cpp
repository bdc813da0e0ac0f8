/*
 * Formats the waiting count shared by the presenters in singular or plural; e.g. moreWaiting 1
 * gives "curl: 1 more connection waiting".
 */
#include "app/prompt/PromptPresenter.h"

namespace varnel::app {

std::string waitingText(const PromptView& view) {
    return serviceNameOf(view.flow.path) + ": " + std::to_string(view.moreWaiting) + " more " +
           (view.moreWaiting == 1 ? "connection" : "connections") + " waiting";
}

}  // namespace varnel::app
