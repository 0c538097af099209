#pragma once
// Termination signals (SIGTERM from a session that ends, SIGINT, SIGHUP) end the run the way
// Quit does: the main loop returns, so the quit's work (the clipboard's hand-over to the
// clipboard manager, the teardown) still happens. Install once, on the main thread, after the
// application object exists.
namespace quillmere {

void quitOnTerminationSignals();

} // namespace quillmere
