#pragma once

#include "IResponse.h"

// The online state: {"status": "online"} or {"status": "offline"}.
class CNetworkOnlineResponse : public IResponse
{
public:
    explicit CNetworkOnlineResponse(bool isOnline);
    QVariantMap data() const override;

    bool isOnline;
};
