#pragma once

// brisolt_native_io.exe started under Wine as a host starts the bridge, with
// its standard input and output on pipes (tests/windows/wine-run, the
// project's own Wine prefix).

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge_process.hpp"

namespace brisolt::testing {

inline constexpr const char* WINDOWS_BRIDGE = BRISOLT_WINDOWS_BRIDGE;
inline constexpr const char* WINE_RUN = BRISOLT_WINE_RUN;

class WineBridge {
 public:
  // `extra_env` reaches wine-run (BRISOLT_WINEPREFIX picks another prefix
  // than the Windows build's own).
  explicit WineBridge(const std::vector<std::string>& extra_env = {})
      : process_(checked_runner(), with_prefix(extra_env), BridgeProcess::Input::pipe, {WINDOWS_BRIDGE}) {}

  BridgeProcess& process() { return process_; }

 private:
  static std::string checked_runner() {
    if (!std::filesystem::exists(WINDOWS_BRIDGE))
      throw std::runtime_error(std::string(WINDOWS_BRIDGE) + " is missing: build the windows preset first.");
    return WINE_RUN;
  }
  static std::vector<std::string> with_prefix(std::vector<std::string> env) {
    for (const auto& e : env)
      if (e.rfind("BRISOLT_WINEPREFIX=", 0) == 0) return env;
    env.push_back("BRISOLT_WINEPREFIX=" + std::string(BRISOLT_WINDOWS_BUILD_DIR) + "/wine-prefix");
    return env;
  }

  BridgeProcess process_;
};

}  // namespace brisolt::testing
