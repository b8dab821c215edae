// The process entry: assembles the window shell and runs it until its only
// window is gone.
#include <cstdlib>
#include <string>
#include <vector>
#include <unistd.h>

#include "platform/open_file_limit.hpp"
#include "shell/app_config.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/startup_marks.hpp"
#include "state/app_state.hpp"
#include "support/background.hpp"
#include "support/log.hpp"

namespace velna {
namespace {

int run(int argc, char** argv) {
  mark_startup("main");
  // Before any thread: a change of thousands of files holds many at once.
  raise_open_file_limit();
  choose_web_renderer(asks_for_automation(std::vector<std::string>(argv, argv + argc)));
  // Defaults only: no file is read before the setup step.
  std::unique_ptr<AppState> state = new_app_state();
  Shell shell;
  shell.state = state.get();

  auto context = build_app_context_on_thread(embedded_interface());
  if (!context.ok()) {
    print_line(context.error());
    return 101;
  }
  shell.context = &*context;
  // However the run ends, the background jobs (which reach the state, the
  // application's configuration and, for their events, the shell) are
  // stopped and joined before any of them goes.
  JoinBackgroundOnExit join_background;
  mark_startup("context-built");

  // A display is needed for everything that follows; without one the shell
  // cannot build the application.
  if (!gtk_init_check(&argc, &argv)) {
    print_line("Failed to run the application: cannot open the display");
    return 101;
  }
  mark_startup("gtk-initialised");
  const int status = run_shell(shell, argc, argv);
  if (shell.restart) {
    // A new process in place of this one, with the same arguments; the jobs
    // end first, so that none is cut off in the middle of a write.
    background().stop_and_join();
    execv("/proc/self/exe", argv);
    print_line(std::string("Failed to restart the application: ") + std::strerror(errno));
    return 1;
  }
  if (status != 0) return status;
  return shell.exit_code;
}

}  // namespace
}  // namespace velna

int main(int argc, char** argv) { return velna::run(argc, argv); }
