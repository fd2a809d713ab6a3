/*
 * Restores the default action with an empty handler mask and no flags, then unblocks just that
 * signal and raises it.
 */
#include "SignalEnd.h"

#include <csignal>
#include <pthread.h>

void raiseWithDefaultAction(int number)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(number);
}
