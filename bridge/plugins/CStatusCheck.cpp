/*
 * Reports the online state from Qt's network configuration manager and forwards each of its
 * changes as statusChange.
 */
#include "CStatusCheck.h"

QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED

CStatusCheck::CStatusCheck(QObject* parent)
    : IStatusCheck(parent)
{
    connect(&configurationManager, SIGNAL(onlineStateChanged(bool)), this, SIGNAL(statusChange(bool)));
}

bool CStatusCheck::isOnline() const
{
    return configurationManager.isOnline();
}

QT_WARNING_POP
