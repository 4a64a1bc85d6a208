// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringView>

// What the readers hand on of a scanner line or a camera message: the text
// without white space at either end and without a leading byte-order mark.
// Some devices put a mark before their text; it is never part of a code, and
// kept it would make a code differ from the same code read without it.
namespace DeviceText {
inline QString trimmed(QStringView text)
{
    QStringView view = text.trimmed();
    while (view.startsWith(QChar(0xFEFF)))
        view = view.mid(1).trimmed();
    return view.toString();
}
} // namespace DeviceText
