#pragma once

#include "IResponse.h"

// The application plugin has started. Carries nothing.
class CApplicationResponse : public IResponse
{
public:
    QVariantMap data() const override;
};
