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
    void marking_codes_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("uri"); // empty: not an element string

        const QString dl = "https://id.gs1.org/01/04607012345677/21/";
        QTest::addRow("serial to the end") << "010460701234567721ABC123" << dl + "ABC123";
        QTest::addRow("group separator ends the serial")
            << QString("010460701234567721ABC123") + QChar(0x1d) + "93dGVz" << dl + "ABC123";
        QTest::addRow("marking with a verification tail") << QString("0104607012345677215!&Xy7(gk,qtNm") + QChar(0x1d) + "93a1B2"
                                               << dl + "5%21%26Xy7%28gk%2CqtNm";
        QTest::addRow("<GS> stand-in") << "010460701234567721ABC<GS>93dGVz" << dl + "ABC";
        QTest::addRow("{GS} stand-in") << "010460701234567721ABC{GS}93dGVz" << dl + "ABC";
        QTest::addRow("[gs] stand-in, any case") << "010460701234567721ABC[gs]93dGVz" << dl + "ABC";
        QTest::addRow("\\x1D escape") << "010460701234567721ABC\\x1D93dGVz" << dl + "ABC";
        QTest::addRow("twenty characters") << "010460701234567721ABCDEFGHIJ0123456789" << dl + "ABCDEFGHIJ0123456789";
        QTest::addRow("blank in the serial") << "010460701234567721a/b c" << "";
        QTest::addRow("reserved characters encoded") << "010460701234567721a/b?c%d" << dl + "a%2Fb%3Fc%25d";

        QTest::addRow("twenty-one characters") << "010460701234567721ABCDEFGHIJ0123456789X" << "";
        QTest::addRow("empty serial") << QString("010460701234567721") + QChar(0x1d) + "93dGVz" << "";
        QTest::addRow("nothing after 21") << "010460701234567721" << "";
        QTest::addRow("bad check digit") << "010460701234567621ABC" << "";
        QTest::addRow("letters in the GTIN") << "0104607012345A7721ABC" << "";
        QTest::addRow("no 21 after the GTIN (line simulator)") << "0104000000000006000000000000000000000A" << "";
        QTest::addRow("other first AI") << "020460701234567721ABC" << "";
        QTest::addRow("character outside set 82") << "010460701234567721AB#C" << "";
        QTest::addRow("Cyrillic in the serial") << "010460701234567721АБВ" << "";
        QTest::addRow("unread-mark text") << "NoRead" << "";
        QTest::addRow("empty") << "" << "";
    }
    void marking_codes()
    {
        QFETCH(QString, code);
        QFETCH(QString, uri);
        QCOMPARE(Gs1Code::marking_uri(code).value_or(QString()), uri);
    }

    void box_codes_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("uri");

        QTest::addRow("bare SSCC") << "146000000000000012" << "" << "https://id.gs1.org/00/146000000000000012";
        QTest::addRow("SSCC after 00") << "00146000000000000012" << "" << "https://id.gs1.org/00/146000000000000012";
        QTest::addRow("SSCC after (00)") << "(00)146000000000000012" << ""
                                         << "https://id.gs1.org/00/146000000000000012";
        QTest::addRow("SSCC with a bad check digit, no prefix") << "146000000000000013" << "" << "";
        QTest::addRow("box with GTIN and serial") << "010460701234567721BOX1" << ""
                                                  << "https://id.gs1.org/01/04607012345677/21/BOX1";
        QTest::addRow("other box code, no prefix") << "КОРОБ-0001" << "" << "";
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
