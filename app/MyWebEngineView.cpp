/*
 * A QML item that, once its declaration is complete, fixes its held widget to the item's size; it
 * otherwise defers to QQuickItem and draws no node.
 */
#include "MyWebEngineView.h"

MyWebEngineView::MyWebEngineView(QQuickItem* parent)
    : QQuickItem(parent)
{
}

void MyWebEngineView::componentComplete()
{
    QQuickItem::componentComplete();
    if (widget) {
        widget->setFixedWidth(int(width()));
        widget->setFixedHeight(int(height()));
    }
}

void MyWebEngineView::itemChange(ItemChange change, const ItemChangeData& value)
{
    QQuickItem::itemChange(change, value);
}

QSGNode* MyWebEngineView::updatePaintNode(QSGNode* node, UpdatePaintNodeData*)
{
    return node;
}
