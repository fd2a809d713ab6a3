#pragma once

#include <QObject>

class JSInterface;
class PageAnswers;

// The base of a test class that drives the service object in-process: each
// test function gets a fresh JSInterface (serving no archive) in `service`,
// with every answer and event it sends recorded in `answers`. QtTest runs the
// init() and cleanup() below around each test function of the derived class.
class ServiceTestCase : public QObject
{
    Q_OBJECT
protected:
    JSInterface* service = nullptr;
    PageAnswers* answers = nullptr;

private slots:
    void init();
    void cleanup();
};
