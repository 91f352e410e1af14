#include "can/can_interfaces.hpp"

namespace brisolt::can {

void register_interface_actions(host_link::ActionTable&) {}

}  // namespace brisolt::can
