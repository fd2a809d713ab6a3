#include "ServiceTestCase.h"

#include "PageAnswers.h"
#include "bridge/JSInterface.h"

void ServiceTestCase::init()
{
    service = new JSInterface(nullptr);
    answers = new PageAnswers(*service);
}

void ServiceTestCase::cleanup()
{
    // The recorder first: its destructor checks what the service sent.
    delete answers;
    answers = nullptr;
    delete service;
    service = nullptr;
}
