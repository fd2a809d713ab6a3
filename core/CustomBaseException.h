#pragma once

#include <QException>
#include <QString>

// Base of the program's own exceptions: an integer code and a message, read
// directly by the catcher.
class CustomBaseException : public QException
{
public:
    CustomBaseException(int code, const QString& message);
    ~CustomBaseException() override;

    void raise() const override;
    CustomBaseException* clone() const override;

    int code;
    QString message;
};
