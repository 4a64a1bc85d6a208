// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <utility>

#include "base/DurableFile.h"

// Tells whether someone else has written, replaced or removed a file since
// its writer last wrote it (an editor's save, say), from a few bytes of
// metadata and without reading it. The writer takes a stamp after each of
// its own writes and asks before the next one.
class OutsideEditCheck
{
public:
    explicit OutsideEditCheck(QString path = QString()) : _path(std::move(path)) {}

    const QString &path() const { return _path; }
    void set_path(const QString &path)
    {
        _path = path;
        forget();
    }
    // After a write of our own.
    void take() { _stamp = DurableFile::stamp(_path), _valid = true; }
    // After a write that failed part way: nothing is known until the next
    // whole write.
    void forget() { _valid = false; }
    bool known() const { return _valid; }
    // True while the file is as we left it, or when we cannot tell.
    bool unchanged() const { return !_valid || DurableFile::stamp(_path) == _stamp; }

private:
    QString _path;
    DurableFile::Stamp _stamp;
    bool _valid = false;
};
