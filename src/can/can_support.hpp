#pragma once

#include <functional>
#include <string_view>

namespace brisolt::can {

// Support tests: read the operating system's name afresh, open no socket.
// What the build's socket layer defines decides them.
bool can_supported();
bool isotp_supported();
bool j1939_supported();

// How a channel asks whether its kind of support is there: one of the tests
// above unless a test gives its own.
using SupportTest = std::function<bool()>;

// The same tests for a given (lower-cased) operating-system name.
bool can_supported_on(std::string_view os_name);
bool isotp_supported_on(std::string_view os_name);
bool j1939_supported_on(std::string_view os_name);

}  // namespace brisolt::can
