#pragma once

#include "host_link/action_table.hpp"

namespace brisolt::can {

// Adds list_can.
void register_interface_actions(host_link::ActionTable& table);

}  // namespace brisolt::can
