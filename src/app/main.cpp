// SPDX-License-Identifier: MIT
#include "app/StationProcess.h"

// Passes the arguments on and returns the station's exit code.
int main(int argc, char *argv[])
{
    return StationProcess::run(argc, argv);
}
