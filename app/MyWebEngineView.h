#pragma once

#include <QQuickItem>
#include <QSharedPointer>
#include <QWidget>

// A QML item that gives a held widget its own size once the item is
// complete. It draws nothing itself. Not registered as a QML type.
class MyWebEngineView : public QQuickItem
{
    Q_OBJECT
public:
    explicit MyWebEngineView(QQuickItem* parent = nullptr);

protected:
    void componentComplete() override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    QSGNode* updatePaintNode(QSGNode* node, UpdatePaintNodeData* data) override;

private:
    QSharedPointer<QWidget> widget;
};
