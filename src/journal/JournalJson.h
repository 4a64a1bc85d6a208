// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>

// The JSON text of the journal: one member or element per line, two-space
// indentation, ": " after a key, "[]" and "{}" for empty containers,
// non-ASCII as is, CR LF line ends. Parsing never throws.
class JournalJson
{
public:
    using Json = nlohmann::ordered_json;

    static void append_string(QByteArray &out, const QString &text);
    static void append_string(QByteArray &out, const std::string &utf8);
    static void append_indent(QByteArray &out, int level);
    // The value as it stands at the given nesting level (its first line is
    // not indented; its closing bracket is).
    static void append_value(QByteArray &out, const Json &value, int level);

    enum class Mode { Strict, Salvage };
    // Strict: the whole text must be one JSON value. Salvage: a text cut off
    // or spoilt part way (a torn write) gives back every value completed before
    // the damage; the containers still open are closed there. Returns false
    // with the parser's message when nothing usable was read.
    static bool parse(const QByteArray &bytes, Mode mode, Json *result, QString *error);

    // Adds a member without looking for an existing one: ordered_json's own
    // insertion searches linearly, which is quadratic for big box maps.
    static void push_member(Json &object, std::string key, Json value);
};
