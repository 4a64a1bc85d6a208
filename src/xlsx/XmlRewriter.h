// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QXmlStreamAttributes>
#include <functional>
#include <utility>

class QXmlStreamWriter;

// Copies an XML part token by token, letting the caller change attributes,
// drop elements and append children, and leaves everything else as it was.
// Names are handled as written (prefix included), so a part keeps the
// prefixes its markup-compatibility attributes refer to.
class XmlRewriter
{
public:
    // Local name of an element (the part after its prefix).
    static QStringView local_name(QStringView qualified);
    // Prefix of an element, with its colon ("x:"), or empty.
    static QString prefix_of(QStringView qualified);

    // Called for every start element with its local name, its attributes and
    // its depth (the root is 1); may change the attributes.
    std::function<void(QStringView local, QXmlStreamAttributes &attributes, int depth)> adjust;
    // Elements for which it returns true are left out with everything inside.
    std::function<bool(QStringView local, const QXmlStreamAttributes &attributes, int depth)> drop;
    // Called before the end tag of every element; may write children. The
    // prefix is that of the element being closed.
    std::function<void(QStringView local, const QString &prefix, QXmlStreamWriter &writer, int depth)> append;

    std::pair<bool, QString> rewrite(const QByteArray &in, QByteArray *out) const;

    // The number of direct children of each element with one of the given
    // local names.
    static QHash<QString, int> count_children(const QByteArray &in, const QStringList &containers);
};
