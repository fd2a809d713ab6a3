// The page-API reference (docs/page-api.md) against the bridge as it is built:
// every method the page can call on "shellInterface" is listed with the
// arguments the bridge declares, every callback name of the vocabulary is
// named, and no method is listed that the page cannot call.

#include "bridge/DesktopBridge.h"
#include "bridge/protocol/Constants.h"
#include "tests/support/ReadmeText.h"

#include <QMetaEnum>
#include <QMetaMethod>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

namespace {

// The methods the web channel publishes to the page: the public invokable
// methods and slots of the bridge itself, each as the reference writes it,
// "`name(argument, ...)`" with the declared argument names.
QStringList publishedEntries()
{
    const QMetaObject& meta = DesktopBridge::staticMetaObject;
    QStringList entries;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.access() != QMetaMethod::Public
            || (method.methodType() != QMetaMethod::Method && method.methodType() != QMetaMethod::Slot))
            continue;
        QStringList arguments;
        for (const QByteArray& name : method.parameterNames())
            arguments << QString::fromLatin1(name);
        entries << QStringLiteral("`%1(%2)`").arg(QString::fromLatin1(method.name()),
                                                  arguments.join(QStringLiteral(", ")));
    }
    return entries;
}

// Every callback name the shell's vocabulary holds.
QStringList callbackNames()
{
    QStringList names;
    for (const QMetaEnum& vocabulary : {QMetaEnum::fromType<Constants::JSInvoke::_JSInvoke>(),
                                        QMetaEnum::fromType<Constants::ServiceInvoke::_ServiceInvoke>()}) {
        for (int i = 0; i < vocabulary.keyCount(); ++i)
            names << QString::fromLatin1(vocabulary.key(i));
    }
    return names;
}

} // namespace

class TestPageApiReference : public QObject
{
    Q_OBJECT

private:
    QString reference;

private slots:
    void initTestCase()
    {
        QString error;
        reference = pageApiText(&error);
        QVERIFY2(!reference.isEmpty(), qPrintable(error));
        // Rows below come from the built bridge and vocabulary; none would
        // mean they were not found, not that all is listed.
        QVERIFY(!publishedEntries().isEmpty());
        QVERIFY(!callbackNames().isEmpty());
    }

    void listsEveryMethod_data()
    {
        QTest::addColumn<QString>("entry");
        for (const QString& entry : publishedEntries())
            QTest::newRow(qPrintable(entry)) << entry;
    }
    void listsEveryMethod()
    {
        QFETCH(QString, entry);
        QVERIFY2(reference.contains(QStringLiteral("| ") + entry + QStringLiteral(" |")),
                 qPrintable(QStringLiteral("docs/page-api.md has no row for %1").arg(entry)));
    }

    void namesEveryCallback_data()
    {
        QTest::addColumn<QString>("name");
        for (const QString& name : callbackNames())
            QTest::newRow(qPrintable(name)) << name;
    }
    void namesEveryCallback()
    {
        QFETCH(QString, name);
        QVERIFY2(reference.contains(QLatin1Char('"') + name + QLatin1Char('"')),
                 qPrintable(QStringLiteral("docs/page-api.md does not name \"%1\"").arg(name)));
    }

    // A row for a method the bridge does not have, or with arguments it does
    // not declare, would send a page author after a call that is never made.
    void listsNoOtherMethod()
    {
        const QStringList entries = publishedEntries();
        const QSet<QString> published(entries.begin(), entries.end());
        const QRegularExpression row(QStringLiteral("^\\| (`\\w+\\([^`]*\\)`) \\|"),
                                     QRegularExpression::MultilineOption);
        QStringList unknown;
        for (auto it = row.globalMatch(reference); it.hasNext();) {
            const QString entry = it.next().captured(1);
            if (!published.contains(entry))
                unknown << entry;
        }
        QVERIFY2(unknown.isEmpty(),
                 qPrintable(QStringLiteral("docs/page-api.md lists calls the page cannot make: ")
                            + unknown.join(QStringLiteral(", "))));
    }
};

QTEST_APPLESS_MAIN(TestPageApiReference)
#include "tst_pageapireference.moc"
