/*
 * Reports platform state to the front end; isMobile() is fixed at false.
 */
#include "StateManager.h"

StateManager::StateManager(QObject* parent)
    : QObject(parent)
{
}

bool StateManager::isMobile() const
{
    return false;
}
