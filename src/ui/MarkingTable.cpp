// SPDX-License-Identifier: MIT
#include "ui/MarkingTable.h"

MarkingTable::MarkingTable(QWidget *parent) : QTableView(parent)
{
    setModel(&_rows);
}
