#include <QApplication>

#include "foundation/run/stop_signals.h"
#include "gui/shell/app.h"

int main(int argc, char** argv) {
    // Before Qt starts its threads (the X connection's reader among them):
    // every thread leaves SIGINT, SIGTERM and SIGHUP to the watcher, which removes
    // the runs' lock files and temporaries before the process ends by the
    // signal, as the console program does.
    kavrin::takeStopSignals();
    QApplication application(argc, argv);
    const int code = kavrin::runGuiProgram(application);
    kavrin::awaitStopInProgress();
    return code;
}
