#pragma once

#include "QMLEventData.h"

#include <QUrl>

// The operating system (or a "--open-uri=" argument) asks to open a file or URL.
class QMLFileOpenEvent : public QMLEventData
{
    Q_GADGET
    Q_PROPERTY(QUrl url READ url)
public:
    QMLFileOpenEvent();
    explicit QMLFileOpenEvent(const QUrl& url);

    int type() const override;
    QUrl url() const;

private:
    QUrl m_url;
};
