#include <QApplication>

#include "gui/shell/app.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    return kavrin::runGuiProgram(application);
}
