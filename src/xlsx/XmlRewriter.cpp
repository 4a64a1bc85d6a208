// SPDX-License-Identifier: MIT
#include "xlsx/XmlRewriter.h"

#include <QStringList>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

// Streams an XML part from a reader to a writer and offers each element to the caller's hooks:
// drop, then adjust at the start tag, and append just before the end tag. Names stay plain text
// with their prefixes, and a stack of open names supplies the one to close. count_children walks
// the input the same way but writes nothing.
QStringView XmlRewriter::local_name(QStringView qualified)
{
    const qsizetype colon = qualified.indexOf(u':');
    return colon < 0 ? qualified : qualified.mid(colon + 1);
}

QString XmlRewriter::prefix_of(QStringView qualified)
{
    const qsizetype colon = qualified.indexOf(u':');
    return colon < 0 ? QString() : qualified.left(colon + 1).toString();
}

std::pair<bool, QString> XmlRewriter::rewrite(const QByteArray &in, QByteArray *out) const
{
    QXmlStreamReader reader(in);
    // Namespace declarations now arrive as ordinary attributes and are copied with the rest.
    reader.setNamespaceProcessing(false);
    QByteArray result;
    QXmlStreamWriter writer(&result);
    int depth = 0;
    QList<QString> open_names;
    while (!reader.atEnd()) {
        reader.readNext();
        switch (reader.tokenType()) {
        case QXmlStreamReader::DTD:
            return {false, QStringLiteral("недопустимое объявление DTD")};
        case QXmlStreamReader::StartElement: {
            ++depth;
            const QString qualified = reader.qualifiedName().toString();
            const QStringView local = local_name(qualified);
            QXmlStreamAttributes attributes = reader.attributes();
            if (drop && drop(local, attributes, depth)) {
                // This reads past the matching end tag, so the EndElement case never sees the
                // element. Its depth is undone here and its name is not pushed.
                reader.skipCurrentElement();
                --depth;
                break;
            }
            if (adjust)
                adjust(local, attributes, depth);
            writer.writeStartElement(qualified);
            for (const QXmlStreamAttribute &attribute : attributes)
                writer.writeAttribute(attribute.qualifiedName().toString(), attribute.value().toString());
            open_names.append(qualified);
            break;
        }
        case QXmlStreamReader::EndElement: {
            const QString qualified = open_names.takeLast();
            // Runs before depth is lowered, so append sees the same depth as adjust did for this
            // element.
            if (append)
                append(local_name(qualified), prefix_of(qualified), writer, depth);
            writer.writeEndElement();
            --depth;
            break;
        }
        case QXmlStreamReader::Invalid:
            break;
        default:
            writer.writeCurrentToken(reader);
            break;
        }
    }
    // A parse error ends the loop and is reported here, before *out is assigned, so the caller's
    // output is unchanged on failure.
    if (reader.hasError())
        return {false, QStringLiteral("ошибка XML, строка %1: %2").arg(reader.lineNumber()).arg(reader.errorString())};
    *out = result;
    return {true, QString()};
}

QHash<QString, int> XmlRewriter::count_children(const QByteArray &in, const QStringList &containers)
{
    QHash<QString, int> counts;
    QXmlStreamReader reader(in);
    reader.setNamespaceProcessing(false);
    QList<QString> stack;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            // The stack still ends with the parent here, so grandchildren are not counted.
            // Containers sharing a name add up.
            if (!stack.isEmpty() && containers.contains(stack.last()))
                counts[stack.last()] += 1;
            const QString local = local_name(reader.qualifiedName()).toString();
            // A container that is present but empty is reported as 0; an absent one has no entry.
            if (containers.contains(local) && !counts.contains(local))
                counts.insert(local, 0);
            stack.append(local);
        } else if (reader.isEndElement()) {
            stack.removeLast();
        }
    }
    return counts;
}
