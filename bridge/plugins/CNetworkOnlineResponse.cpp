/*
 * Reports one online check's result; data() maps the flag to the constant names for status, online
 * and offline.
 */
#include "CNetworkOnlineResponse.h"

#include "bridge/protocol/Constants.h"

using Constants::Other;

CNetworkOnlineResponse::CNetworkOnlineResponse(bool isOnline)
    : isOnline(isOnline)
{
}

QVariantMap CNetworkOnlineResponse::data() const
{
    return QVariantMap{{Constants::name(Other::status),
                        Constants::name(isOnline ? Other::online : Other::offline)}};
}
