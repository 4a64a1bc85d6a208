// SPDX-License-Identifier: MIT
#include "app/Capabilities.h"

#include "base/Console.h"

#ifdef TESSARIN_HAVE_MODBUS
// Turns two build macros into constants that ordinary code can test with an if; the header's
// extern declarations give them external linkage, which a const at namespace scope otherwise
// lacks.
const bool MODBUS_AVAILABLE = true;
#else
const bool MODBUS_AVAILABLE = false;
#endif

#ifdef TESSARIN_HAVE_XLSX
const bool XLSX_AVAILABLE = true;
#else
const bool XLSX_AVAILABLE = false;
#endif

namespace Capabilities {

void report_missing()
{
    if (!MODBUS_AVAILABLE)
        Console::print(QStringLiteral(
            "Компонент клиента Modbus TCP не найден, функции реле будут ограничены"));
    if (!XLSX_AVAILABLE)
        Console::print(QStringLiteral(
            "Компонент записи XLSX не найден, отчеты XLSX будут недоступны"));
}

} // namespace Capabilities
