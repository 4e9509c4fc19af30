/*
 * Turns clicks in the main view into changes of its shared state: engine requests, the command
 * installation and the login switch each take their own path. Any result that arrives off the main
 * thread is posted back and applied only if the view still exists. Every update that changes what
 * is shown ends with ask_redraw, which calls the redraw hook only when one is set.
 */
#include "main/actions.hpp"

#include <type_traits>
#include <utility>

namespace lanternquill::app {
namespace {

// Rereads both system flags before redrawing, so the switches show the system's state after an
// action rather than what was asked for.
void refresh_and_redraw(MainViewState& view, DesktopIntegration& desktop) {
  view.refresh_flags(desktop);
  view.ask_redraw();
}

// Only SetTunnel, Forget and FixRouting should reach this; any other alternative also maps to
// FixRouting, so perform_action must route InstallCli and SetOpenAtLogin elsewhere first.
ControlRequest request_for(const ViewAction& action) {
  if (const auto* tunnel = std::get_if<ViewAction::SetTunnel>(&action.value)) {
    return {ControlRequest::Tunnel{.on = tunnel->on}};
  }
  if (const auto* forget = std::get_if<ViewAction::Forget>(&action.value)) {
    return {ControlRequest::Forget{.udid = forget->udid}};
  }
  return {ControlRequest::FixRouting{}};
}

void install_cli(const std::shared_ptr<MainViewState>& view, const ViewContext& context) {
  // The job holds only a weak pointer: a view dropped while the installation is still running is
  // not kept alive, and the result is then discarded.
  context.background->run([weak = std::weak_ptr<MainViewState>(view), main = context.main_thread,
                           desktop = context.desktop] {
    auto installed = desktop->install_command();
    // Success and failure both become the shown message.
    std::string text = installed ? std::move(*installed) : installed.error().message();
    // The flags are reread on the main thread after the job, since the installation may have
    // created the link.
    main->post([weak, desktop, text = std::move(text)]() mutable {
      if (const auto shown = weak.lock()) {
        shown->message = std::move(text);
        refresh_and_redraw(*shown, *desktop);
      }
    });
  });
}

void set_open_at_login(MainViewState& view, bool on, DesktopIntegration& desktop) {
  const auto changed = desktop.set_open_at_login(on);
  // A success clears any earlier message; a failure shows the system's reason after
  // login_failed_prefix.
  if (changed) {
    view.message.reset();
  } else {
    view.message = std::string(login_failed_prefix) + changed.error().message();
  }
  // The switch shows what the system reads back, not what was asked for.
  refresh_and_redraw(view, desktop);
}

}  // namespace

void MainViewState::set_snapshot(Snapshot next) {
  snapshot = std::move(next);
  ask_redraw();
}

void MainViewState::refresh_flags(DesktopIntegration& desktop) {
  cli_installed = desktop.command_installed();
  open_at_login = desktop.login_item_enabled();
}

void MainViewState::ask_redraw() const {
  if (redraw) {
    redraw();
  }
}

ui::MainViewContent MainViewState::content(std::string_view relay_host) const {
  return ui::main_view_content(snapshot, message, copied,
                               {.cli_installed = cli_installed, .open_at_login = open_at_login}, relay_host);
}

void perform_action(const std::shared_ptr<MainViewState>& view, ViewAction action, const ViewContext& context) {
  // Without an engine even the local actions, the installation and the login switch, are dropped.
  if (!context.engine) {
    return;
  }
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, ViewAction::InstallCli>) {
          install_cli(view, context);
        } else if constexpr (std::is_same_v<Kind, ViewAction::SetOpenAtLogin>) {
          set_open_at_login(*view, kind.on, *context.desktop);
        } else {
          // The completion captures only a weak view pointer, so a request that outlives the view
          // updates nothing.
          context.engine->handle_request(request_for(action), await_request(view, context.main_thread));
        }
      },
      action.value);
}

RequestDone await_request(std::weak_ptr<MainViewState> view, std::shared_ptr<MainThread> main_thread) {
  return [view = std::move(view), main_thread = std::move(main_thread)](RequestOutcome outcome) {
    if (!outcome) {
      return;  // the task was cancelled: nothing to show
    }
    // The status and events parts are not shown: the view follows the engine's state anyway.
    std::optional<std::string> text = outcome->error ? std::move(outcome->error) : std::move(outcome->message);
    // A reply with neither error nor message leaves the previous message in place.
    if (!text) {
      return;
    }
    main_thread->post([view, text = std::move(*text)]() mutable {
      if (const auto shown = view.lock()) {
        shown->message = std::move(text);
        shown->ask_redraw();
      }
    });
  };
}

void copy_value(const std::shared_ptr<MainViewState>& view, std::string value, const ViewContext& context) {
  context.clipboard->write_text(value);
  // The value itself is remembered, not just a flag, so the timer below can tell whether a newer
  // copy replaced it.
  view->copied = value;
  view->ask_redraw();
  context.timer->after(copied_mark_duration, [weak = std::weak_ptr<MainViewState>(view), value = std::move(value)] {
    const auto shown = weak.lock();
    // Example: copying "a" and then "b" within 1.5 seconds; the timer for "a" finds copied == "b"
    // and leaves the mark, which the timer for "b" later clears.
    if (shown && shown->copied == value) {
      shown->copied.reset();
      shown->ask_redraw();
    }
  });
}

}  // namespace lanternquill::app
