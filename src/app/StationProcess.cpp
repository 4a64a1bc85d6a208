// SPDX-License-Identifier: MIT
#include "app/StationProcess.h"

#include <QApplication>
#include <QMainWindow>

namespace StationProcess {

int run(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.show();
    return app.exec();
}

} // namespace StationProcess
