// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringView>
#include <optional>

// A marking code or a box code read as a GS1 element string, and the GS1
// Digital Link URI that names the item or the box outside the station.
//
// A marking code is "01", a 14-digit GTIN with a valid check digit, "21" and
// a serial number of 1 to 20 characters of GS1's character set 82, ended by
// the group separator or by the end of the code. Whatever follows the
// separator (the verification key and code of a DataMatrix marking) is no part
// of the identifier and never leaves the station. Cameras that cannot send
// the control character 0x1D send a text in its place; "<GS>", "{GS}", "[GS]"
// and the escape "\x1d" (either case of the hex digits) are taken as the
// separator too. Of these only "<GS>" could also stand inside a serial (set 82
// holds "<" and ">"); such a serial is cut there.
//
// What a reader puts before the data is no part of the code's identity: an
// AIM symbology identifier ("]d2" for GS1 DataMatrix, "]Q3" for GS1 QR,
// "]C1" for GS1-128, any "]" letter digit) and a leading group separator (FNC1
// in first position). A camera that drops the separators altogether runs
// the verification tail into the serial; with the product group's fixed
// serial length (`serial_length`, 0 when not set) the serial ends there.
class Gs1Code
{
public:
    struct Sgtin
    {
        QString gtin;
        QString serial;
    };

    static std::optional<Sgtin> parse_sgtin(const QString &code, int serial_length = 0);
    // An SSCC: 18 digits with a valid check digit, bare or after "00" or "(00)".
    static std::optional<QString> parse_sscc(const QString &code);

    // https://id.gs1.org/01/{GTIN}/21/{serial}, the serial percent-encoded.
    static QString sgtin_uri(const Sgtin &sgtin);
    // https://id.gs1.org/00/{SSCC}
    static QString sscc_uri(const QString &sscc);

    // The URI of a marking code, or nothing when it is no such element string.
    static std::optional<QString> marking_uri(const QString &code, int serial_length = 0);
    // The URI of a box code: an SSCC, or a marking-code element string (a box
    // that carries its own GTIN and serial); any other box code becomes the
    // prefix followed by the percent-encoded code when a prefix is set, and
    // is not exported otherwise.
    static std::optional<QString> box_uri(const QString &code, const QString &other_prefix, int serial_length = 0);

    // The code without what a reader put before its data.
    static QStringView data_of(QStringView code);

    // The GS1 mod-10 check over all digits, the last being the check digit.
    static bool check_digit_valid(QStringView digits);
};
