/*
 * Registers three protocol enumerations with Qt's meta-type system under their fully qualified
 * names.
 */
#include "Constants.h"

namespace Constants {

void registerMetaTypes()
{
    qRegisterMetaType<JSInvoke::_JSInvoke>("Constants::JSInvoke::_JSInvoke");
    qRegisterMetaType<Other::_Other>("Constants::Other::_Other");
    qRegisterMetaType<Network::_Network>("Constants::Network::_Network");
}

} // namespace Constants
