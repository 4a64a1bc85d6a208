// SPDX-License-Identifier: MIT
#pragma once

// The two optional capabilities of the station, settled by the build: whether
// the Modbus TCP relay client and the XLSX writer were compiled in. They never
// change while the process runs.
extern const bool MODBUS_AVAILABLE;
extern const bool XLSX_AVAILABLE;

namespace Capabilities {
// Prints one console line for each capability that is missing.
void report_missing();
}
