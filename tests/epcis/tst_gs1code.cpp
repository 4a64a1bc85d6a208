// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QtTest>

#include "TestEnvironment.h"
#include "epcis/Gs1Code.h"

// Which marking and box codes become identifiers, and which URIs they become.
class TestGs1Code : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The accepted rows share GTIN 04607012345677, so their URI is dl plus the percent-encoded
    // serial. An empty uri column means that no identifier may result: marking_codes folds an
    // absent value into an empty string before it compares.
    void marking_codes_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("uri"); // empty: not an element string
        // A length of 0 means that none is configured. The serial then ends at the separator or,
        // without one, at the end of the code.
        QTest::addColumn<int>("serial_length");

        const QString dl = "https://id.gs1.org/01/04607012345677/21/";
        QTest::addRow("serial to the end") << "010460701234567721ABC123" << dl + "ABC123" << 0;
        QTest::addRow("group separator ends the serial")
            << QString("010460701234567721ABC123") + QChar(0x1d) + "93dGVz" << dl + "ABC123" << 0;
        // The serial is 5!&Xy7(gk,qtNm. Its punctuation has to be escaped to fit a URI path: !
        // becomes %21, & becomes %26, ( becomes %28 and the comma becomes %2C. The tail from the
        // separator on is dropped.
        QTest::addRow("marking with a verification tail") << QString("0104607012345677215!&Xy7(gk,qtNm") + QChar(0x1d) + "93a1B2"
                                               << dl + "5%21%26Xy7%28gk%2CqtNm" << 0;
        QTest::addRow("<GS> stand-in") << "010460701234567721ABC<GS>93dGVz" << dl + "ABC" << 0;
        QTest::addRow("{GS} stand-in") << "010460701234567721ABC{GS}93dGVz" << dl + "ABC" << 0;
        QTest::addRow("[gs] stand-in, any case") << "010460701234567721ABC[gs]93dGVz" << dl + "ABC" << 0;
        QTest::addRow("\\x1D escape") << "010460701234567721ABC\\x1D93dGVz" << dl + "ABC" << 0;
        // Twenty characters is the longest serial accepted. The row with one more expects no URI
        // at all, not a serial cut to twenty.
        QTest::addRow("twenty characters") << "010460701234567721ABCDEFGHIJ0123456789" << dl + "ABCDEFGHIJ0123456789" << 0;
        QTest::addRow("blank in the serial") << "010460701234567721a/b c" << "" << 0;
        QTest::addRow("reserved characters encoded") << "010460701234567721a/b?c%d" << dl + "a%2Fb%3Fc%25d" << 0;

        QTest::addRow("twenty-one characters") << "010460701234567721ABCDEFGHIJ0123456789X" << "" << 0;
        QTest::addRow("empty serial") << QString("010460701234567721") + QChar(0x1d) + "93dGVz" << "" << 0;
        QTest::addRow("nothing after 21") << "010460701234567721" << "" << 0;
        // The GTIN differs from the good one in its last digit alone: 0460701234567 needs check
        // digit 7, and 6 is given.
        QTest::addRow("bad check digit") << "010460701234567621ABC" << "" << 0;
        QTest::addRow("letters in the GTIN") << "0104607012345A7721ABC" << "" << 0;
        // The GTIN's check digit is right here, so what refuses the code is the 00 found where 21
        // has to follow.
        QTest::addRow("no 21 after the GTIN (line simulator)") << "0104000000000006000000000000000000000A" << "" << 0;
        QTest::addRow("other first AI") << "020460701234567721ABC" << "" << 0;
        QTest::addRow("character outside set 82") << "010460701234567721AB#C" << "" << 0;
        QTest::addRow("Cyrillic in the serial") << "010460701234567721АБВ" << "" << 0;
        QTest::addRow("unread-mark text") << "NoRead" << "" << 0;
        QTest::addRow("empty") << "" << "" << 0;

        // What the reader puts before the data is no part of the identity.
        const QString tail = QString(QChar(0x1d)) + "93dGVz";
        QTest::addRow("AIM ]d2") << "]d2010460701234567721ABC" + tail << dl + "ABC" << 0;
        QTest::addRow("AIM ]Q3") << "]Q3010460701234567721ABC" + tail << dl + "ABC" << 0;
        QTest::addRow("AIM ]C1") << "]C1010460701234567721ABC" << dl + "ABC" << 0;
        QTest::addRow("leading GS") << QChar(0x1d) + QString("010460701234567721ABC") + tail << dl + "ABC" << 0;
        QTest::addRow("AIM and a leading <GS>") << "]d2<GS>010460701234567721ABC<GS>93dGVz" << dl + "ABC" << 0;
        // A camera that drops the separator: only the serial length tells.
        QTest::addRow("no GS, no serial length") << "010460701234567721ABC93dGVz" << dl + "ABC93dGVz" << 0;
        // Serial and tail run together as ABC93dGVz, which is itself a valid nine-character
        // serial. With length 3 the cut falls after ABC.
        QTest::addRow("no GS, serial length") << "010460701234567721ABC93dGVz" << dl + "ABC" << 3;
        // A separator outranks the configured length: ABCD stays whole although the length says 3.
        QTest::addRow("GS and serial length") << "010460701234567721ABCD" + tail << dl + "ABCD" << 3;
        QTest::addRow("shorter than the serial length") << "010460701234567721AB" << dl + "AB" << 3;
    }
    void marking_codes()
    {
        QFETCH(QString, code);
        QFETCH(QString, uri);
        QFETCH(int, serial_length);
        QCOMPARE(Gs1Code::marking_uri(code, serial_length).value_or(QString()), uri);
    }

    // A valid SSCC or a GTIN with serial gets a GS1 URI. Another code gets one only if a prefix is
    // configured, and an empty uri column again means no result.
    void box_codes_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("uri");

        QTest::addRow("bare SSCC") << "146000000000000012" << "" << "https://id.gs1.org/00/146000000000000012";
        QTest::addRow("SSCC after 00") << "00146000000000000012" << "" << "https://id.gs1.org/00/146000000000000012";
        QTest::addRow("SSCC after (00)") << "(00)146000000000000012" << ""
                                         << "https://id.gs1.org/00/146000000000000012";
        // For 14600000000000001 the check digit is 2, so this code ending in 3 is no SSCC. Without
        // a prefix to fall back on it has no URI.
        QTest::addRow("SSCC with a bad check digit, no prefix") << "146000000000000013" << "" << "";
        QTest::addRow("box with GTIN and serial") << "010460701234567721BOX1" << ""
                                                  << "https://id.gs1.org/01/04607012345677/21/BOX1";
        QTest::addRow("other box code, no prefix") << "КОРОБ-0001" << "" << "";
        // The code is escaped byte by byte as UTF-8: К gives %D0%9A and the blank gives %20.
        QTest::addRow("other box code with a prefix")
            << "КОРОБ 1" << "urn:example:box:" << "urn:example:box:%D0%9A%D0%9E%D0%A0%D0%9E%D0%91%201";
        QTest::addRow("SSCC ignores the prefix") << "146000000000000012" << "urn:example:box:"
                                                 << "https://id.gs1.org/00/146000000000000012";
    }
    void box_codes()
    {
        QFETCH(QString, code);
        QFETCH(QString, prefix);
        QFETCH(QString, uri);
        QCOMPARE(Gs1Code::box_uri(code, prefix).value_or(QString()), uri);
    }
};

TESSARIN_TEST_MAIN(TestGs1Code)
#include "tst_gs1code.moc"
