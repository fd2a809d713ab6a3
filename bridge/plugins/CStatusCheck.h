#pragma once

#include "IStatusCheck.h"

#include <QtGlobal>

QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
#include <QNetworkConfigurationManager>

// The online state as the system's network configuration reports it.
class CStatusCheck : public IStatusCheck
{
    Q_OBJECT
public:
    explicit CStatusCheck(QObject* parent = nullptr);

    bool isOnline() const override;

private:
    QNetworkConfigurationManager configurationManager;
};
QT_WARNING_POP
