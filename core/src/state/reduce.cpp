/*
 * Folds one event into a state passed by value and returns the changed copy: each of the four
 * observation kinds overwrites its own field with the event's moved contents, and every decision
 * is appended whole to the history.
 */
#include "state/state.hpp"

#include <type_traits>
#include <utility>

namespace lanternquill::state {

State reduce(State state, Event event) {
  std::visit(
      [&state, &event](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Event::LinksObserved>) {
          state.links = std::move(e.links);
        } else if constexpr (std::is_same_v<E, Event::RoutingObserved>) {
          state.routing = std::move(e.routing);
        } else if constexpr (std::is_same_v<E, Event::TunnelChanged>) {
          state.tunnel = std::move(e.status);
        } else if constexpr (std::is_same_v<E, Event::ListenerFailed>) {
          // An absent error means the bind succeeded, so the port's recorded failure is dropped.
          if (e.error) {
            state.listener_errors.insert_or_assign(e.port, std::move(*e.error));
          } else {
            state.listener_errors.erase(e.port);
          }
        } else {
          // A decision: appended unchecked, so every decision changes the state.
          state.events.push_back(std::move(event));
        }
      },
      event.value);
  return state;
}

}  // namespace lanternquill::state
