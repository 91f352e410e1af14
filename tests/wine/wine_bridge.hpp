#pragma once

// brisolt_native_io.exe started under Wine as a host starts the bridge, with
// its standard input and output on pipes (tests/windows/wine-run, the
// project's own Wine prefix).

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge_process.hpp"

namespace brisolt::testing {

inline constexpr const char* WINE_RUN = BRISOLT_WINE_RUN;

// The Windows build these tests drive, named when they run
// (scripts/windows-tests sets it): any Linux build can drive any Windows
// build, and a build's folder is no part of another build. Its Wine
// prefixes are made in that folder.
inline std::filesystem::path windows_build_dir() {
  const char* dir = std::getenv("BRISOLT_WINDOWS_BUILD_DIR");
  if (dir == nullptr || *dir == '\0')
    throw std::runtime_error(
        "BRISOLT_WINDOWS_BUILD_DIR does not name the Windows build that these tests drive "
        "(scripts/windows-tests sets it; build/windows is the windows preset's)");
  return std::filesystem::absolute(dir);
}

inline std::string windows_bridge() { return (windows_build_dir() / "src" / "brisolt_native_io.exe").string(); }

class WineBridge {
 public:
  // `extra_env` reaches wine-run (BRISOLT_WINEPREFIX picks another prefix
  // than the Windows build's own).
  explicit WineBridge(const std::vector<std::string>& extra_env = {})
      : process_(checked_runner(), with_prefix(extra_env), BridgeProcess::Input::pipe, {windows_bridge()}) {}

  BridgeProcess& process() { return process_; }

 private:
  static std::string checked_runner() {
    if (!std::filesystem::exists(windows_bridge()))
      throw std::runtime_error(windows_bridge() + " is missing: build the windows preset first.");
    return WINE_RUN;
  }
  static std::vector<std::string> with_prefix(std::vector<std::string> env) {
    for (const auto& e : env)
      if (e.rfind("BRISOLT_WINEPREFIX=", 0) == 0) return env;
    env.push_back("BRISOLT_WINEPREFIX=" + (windows_build_dir() / "wine-prefix").string());
    return env;
  }

  BridgeProcess process_;
};

}  // namespace brisolt::testing
