// Helper of tst_storage_durability: saves values through Storage and prints
// each key on its own line as soon as the save was acknowledged, so that the
// test knows what must survive when it kills this process.
//
//   storage_writer <database> <item|items|transaction> <first index> <count>

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

#include "DurabilityValues.h"
#include "bridge/services/Storage.h"

namespace {

// The flush pushes each acknowledgement out at once, so the test sees every key whose save was
// confirmed even if it kills the process right after. The trailing newline ends the last key's
// line.
void acknowledge(const QStringList& keys)
{
    const QByteArray lines = keys.join('\n').toUtf8() + '\n';
    std::fwrite(lines.constData(), 1, size_t(lines.size()), stdout);
    std::fflush(stdout);
}

} // namespace

// Exit codes: 2 means bad arguments or an unknown mode, 3 means the database could not be opened,
// 4 means a save failed, and 0 means success.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The program name counts as one of the five arguments.
    if (args.size() != 5)
        return 2;
    const QString mode = args.at(2);
    const int first = args.at(3).toInt();
    const int count = args.at(4).toInt();
    // Keys are saved in batches of ten. For example, first 5 and count 23 give batches 5–14, 15–24
    // and 25–27.
    const int batch = 10;

    Storage storage;
    if (!storage.init(args.at(1)))
        return 3;

    bool done = false;
    // The flag holds only the latest answer's name, and it is read right after setItems. So the
    // answer must be emitted inside that call.
    QObject::connect(&storage, &Storage::invokeJSCall,
                     [&done](const QString& name, const QVariantMap&) { done = name == "saveDBItemsDone"; });

    for (int i = first; i < first + count; i += batch) {
        QStringList keys;
        for (int j = i; j < i + batch && j < first + count; ++j)
            keys.append(durabilityKey(j));

        if (mode == "item") {
            for (int j = i; j < i + keys.size(); ++j) {
                if (!storage.setItem(durabilityKey(j), durabilityValue(j)))
                    return 4;
                acknowledge({durabilityKey(j)});
            }
        } else if (mode == "items") {
            QVariantMap items;
            for (int j = i; j < i + keys.size(); ++j)
                items.insert(durabilityKey(j), durabilityValue(j));
            storage.setItems(QStringLiteral("uuid"), items);
            if (!done)
                return 4;
            acknowledge(keys);
        } else if (mode == "transaction") {
            // Keys are acknowledged only after commit succeeds, so every printed key was
            // committed.
            if (!storage.transaction())
                return 4;
            for (int j = i; j < i + keys.size(); ++j) {
                if (!storage.setItem(durabilityKey(j), durabilityValue(j)))
                    return 4;
            }
            if (!storage.commit())
                return 4;
            acknowledge(keys);
        } else {
            return 2;
        }
    }
    return 0;
}
