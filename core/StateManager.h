#pragma once

#include <QObject>

// Platform state for the front end.
class StateManager : public QObject
{
    Q_OBJECT
public:
    explicit StateManager(QObject* parent = nullptr);

    // Chooses the web view: always the desktop one here.
    Q_INVOKABLE bool isMobile() const;
};
